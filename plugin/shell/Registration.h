// Registration of the plug-in's calculation functions and script steps with the host, and the
// switch that decides whether function prototypes carry their documentation text.
// Host's thread only: called from the entry point (under gMutex) and from Phone_Set.
#pragma once

#include "FMXExprEnv.h"

namespace telvina {

// The plug-in id of every registration.
fmx::QuadChar PluginId();

// Registers every function and, for hosts from extension version 57 on, every script step.
// A step the host refuses undoes everything registered so far and gives false.
bool RegisterExternalFunctions();
// Removes every function and step, whether registered or not.
void UnRegisterExternalFunctions();

// Thin layers over the host's registration calls; each returns the host's result (0: success).
fmx::errcode RegisterExternalFunction(fmx::int16 functionId, fmx::int16 minParameters, fmx::int16 maxParameters,
                                      fmx::uint32 flags, fmx::ExtPluginFunction entry);
fmx::errcode RegisterExternalFunctionEx(fmx::int16 functionId, fmx::int16 minParameters, fmx::int16 maxParameters,
                                        fmx::uint32 flags, fmx::ExtPluginFunction entry,
                                        const fmx::Text& documentation);
fmx::errcode UnRegisterExternalFunction(fmx::int16 functionId);
// Returns 0 without asking the host for hosts before extension version 57 and for an empty name
// or definition.
fmx::errcode RegisterCustomScriptStep(fmx::int16 extensionVersion, fmx::int16 stepId, const fmx::Text& name,
                                      const fmx::Text& definition, const fmx::Text& description,
                                      fmx::ExtPluginFunction entry);
fmx::errcode UnregisterCustomScriptStep(fmx::int16 stepId);

// Documentation switch (on at load).
void turnOnInlineDoc();
void turnOffInlineDoc();
bool isInlineDocOn();
const char* getHumanReadableState();

} // namespace telvina
