#include "Modules.h"

#include "Sockets.h"

#include <windows.h>

#include <filesystem>

namespace telvina {

namespace platform {

const char* const kModuleSuffix = ".dll";

void* openModule(const std::string& path, std::string& error) {
    // The module's own folder is searched for the libraries it needs (the path must be absolute).
    std::error_code failed;
    const std::filesystem::path absolute = std::filesystem::absolute(path, failed);
    HMODULE module = ::LoadLibraryExW(absolute.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) error = OsError::of(static_cast<int>(::GetLastError())).reason(); // the system's words
    return reinterpret_cast<void*>(module);
}

void* moduleFunction(void* module, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

void closeModule(void* module) { ::FreeLibrary(static_cast<HMODULE>(module)); }

} // namespace platform

} // namespace telvina
