// The time text and the platform's name, behind names of our own, for the plug-in.
// Implemented in SystemPosix.cpp and SystemWindows.cpp.
//
// Every function is reentrant and may be called from any thread.
#pragma once

#include <ctime>
#include <string>

namespace telvina {

namespace platform {

// The time as the C library's ctime writes it: local time, 24 characters and a line feed.
std::string localTimeText(std::time_t time);

// The name of the host's platform that Phone_Version gives: "Windows" on Windows, else "Mac OS X"
// (the host's other platform, for which Linux stands in).
extern const char* const kHostPlatform;

} // namespace platform

} // namespace telvina
