// The folders the host stand-in looks in, behind names of our own. Implemented in
// FoldersPosix.cpp and FoldersWindows.cpp; the host stand-in's own seam (telvina_hostsdk_platform).
//
// Every function is reentrant and may be called from any thread.
#pragma once

#include <string>

namespace telvina {

namespace platform {

// The folder that holds the running program; empty when it cannot be found.
std::string programFolder();
// The current user's folder for application data: $XDG_DATA_HOME or $HOME/.local/share on Linux,
// $HOME/Library/Application Support on macOS, %APPDATA% on Windows; empty when unknown.
std::string userDataFolder();

} // namespace platform

} // namespace telvina
