// Expression environments and registration of the host SDK stand-in, and the interface through
// which a host stands behind them.
//
// The stand-in SDK is one shared library, loaded once per process by the host and the plug-in
// module alike. The host installs its implementation of HostServices once (host::install)
// before it loads a plug-in; every registration and evaluation of any module goes to it.
// Without a host the operations answer kErrUnavailable.
#pragma once

#include "FMXData.h"

namespace fmx {

class ExprEnv;

// A registered calculation function or script step.
using ExtPluginFunction = errcode (*)(int16 functionId, const ExprEnv& env, const DataVect& parameters, Data& result);

// Registration flags.
constexpr uint32 kFunctionFlagsAllDialogsAndServer = 0xFF01;
constexpr uint32 kStepFlagsAllHostsAndClients = 0xFF007E;

class ExprEnv {
public:
    ExprEnv() = default;

    // Evaluates a calculation in this environment's context into result; 0 on success.
    errcode Evaluate(const Text& expression, Data& result) const;

    static errcode RegisterExternalFunction(const QuadChar& pluginId, int16 functionId, const Text& name,
                                            const Text& prototype, int16 minParameters, int16 maxParameters,
                                            uint32 flags, ExtPluginFunction entry);
    static errcode UnRegisterExternalFunction(const QuadChar& pluginId, int16 functionId);
    static errcode RegisterScriptStep(const QuadChar& pluginId, int16 stepId, const Text& name, const Text& definition,
                                      const Text& description, uint32 flags, ExtPluginFunction entry);
    static errcode UnRegisterScriptStep(const QuadChar& pluginId, int16 stepId);

    // Host side: the host context an environment is bound to (null: none).
    void setHostContext(const void* context) { context_ = context; }
    const void* hostContext() const { return context_; }

private:
    const void* context_ = nullptr;
};

// The platform's modal alert: shows a window and returns when the user closes it. The host may
// deliver further messages to the plug-in, on the same thread, while it is open.
void RunModalAlert(const Text& title, const Text& message);

namespace host {

// What a host does behind the SDK operations. Called on the thread that calls the operation.
class HostServices {
public:
    virtual ~HostServices() = default;
    virtual errcode registerFunction(const QuadChar& pluginId, int16 functionId, const Text& name,
                                     const Text& prototype, int16 minParameters, int16 maxParameters, uint32 flags,
                                     ExtPluginFunction entry) = 0;
    virtual errcode unregisterFunction(const QuadChar& pluginId, int16 functionId) = 0;
    virtual errcode registerScriptStep(const QuadChar& pluginId, int16 stepId, const Text& name, const Text& definition,
                                       const Text& description, uint32 flags, ExtPluginFunction entry) = 0;
    virtual errcode unregisterScriptStep(const QuadChar& pluginId, int16 stepId) = 0;
    virtual errcode evaluate(const ExprEnv& env, const Text& expression, Data& result) = 0;
    virtual void runModalAlert(const Text& title, const Text& message) = 0;
};

// Installs the process's host (null removes it). The host outlives every call through it.
void install(HostServices* services);
HostServices* installed();

} // namespace host
} // namespace fmx
