// The plug-in's entry point: the host's messages (initialise, idle, shutdown, preferences,
// string queries) and the plug-in's life cycle.
//
// Every entry call runs on the host's thread with gMutex held from the start of the dispatch to
// its end. gMutex is recursive: a modal window opened by the preferences message lets the host
// deliver further messages on the same thread, which must find gPrefsOpen set, not deadlock.
#pragma once

#include "FMXCall.h"

#include <mutex>

extern "C" {
void FMExternCallProc(fmx::ExternCallBlock* block);
// The bundle reference the host handed over with the initialise message.
const void* GetPluginBundle();
int GetPluginResourceID();
}

namespace telvina {

extern std::recursive_mutex gMutex;
extern bool gPlugInInitialized; // guarded by gMutex
extern bool gPrefsOpen;         // guarded by gMutex

bool Startup(const fmx::unichar16* applicationVersion);
void Shutdown();
void Preferences();
void SafeIdle();
void SemiSafeIdle(fmx::int32 idleKind);
void UnsafeIdle();

// 0, or -48 when the plug-in's folder is installed both beside the host application and in the
// user's support folder.
int CheckDuplicatePlugIn();

} // namespace telvina
