// What else differs between Linux, macOS and Windows on the plug-in's side, behind names of our
// own: the C library's time text, the folders the host stand-in looks in, and the loading of a
// plug-in module by the test host. Implemented in SystemPosix.cpp and SystemWindows.cpp.
//
// Every function is reentrant and may be called from any thread.
#pragma once

#include <ctime>
#include <string>

namespace platform {

// The time as the C library's ctime writes it: local time, 24 characters and a line feed.
std::string localTimeText(std::time_t time);

// The folder that holds the running program; empty when it cannot be found.
std::string programFolder();
// The current user's folder for application data: $XDG_DATA_HOME or $HOME/.local/share on Linux,
// $HOME/Library/Application Support on macOS, %APPDATA% on Windows; empty when unknown.
std::string userDataFolder();

// The name of the host's platform that Phone_Version gives: "Windows" on Windows, else "Mac OS X"
// (the host's other platform, for which Linux stands in).
extern const char* const kHostPlatform;

// The file name ending of a loadable module (".so", ".dll").
extern const char* const kModuleSuffix;
// A loaded module; null on failure, with the system's words in error.
void* openModule(const std::string& path, std::string& error);
// The address of an exported function of the module; null when it has none.
void* moduleFunction(void* module, const char* name);
void closeModule(void* module);

} // namespace platform
