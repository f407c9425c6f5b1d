// The loading of a plug-in module by the test host, behind names of our own. Implemented in
// ModulesPosix.cpp and ModulesWindows.cpp (telvina_platform_modules).
//
// Every function is reentrant and may be called from any thread.
#pragma once

#include <string>

namespace telvina {

namespace platform {

// The file name ending of a loadable module (".so", ".dll").
extern const char* const kModuleSuffix;
// A loaded module; null on failure, with the system's words in error.
void* openModule(const std::string& path, std::string& error);
// The address of an exported function of the module; null when it has none.
void* moduleFunction(void* module, const char* name);
void closeModule(void* module);

} // namespace platform

} // namespace telvina
