#include "System.h"

#include "Sockets.h"

#include <windows.h>

#include <cstdlib>
#include <filesystem>

namespace platform {

std::string localTimeText(std::time_t time) {
    char text[32];
    return ::ctime_s(text, sizeof text, &time) == 0 ? text : "";
}

std::string programFolder() {
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length == MAX_PATH) return std::string();
    return std::filesystem::path(std::wstring(path, length)).parent_path().string();
}

std::string userDataFolder() {
    const char* folder = std::getenv("APPDATA");
    return folder ? folder : "";
}

const char* const kHostPlatform = "Windows";

const char* const kModuleSuffix = ".dll";

void* openModule(const std::string& path, std::string& error) {
    // The module's own folder is searched for the libraries it needs (the path must be absolute).
    std::error_code failed;
    const std::filesystem::path absolute = std::filesystem::absolute(path, failed);
    HMODULE module = ::LoadLibraryExW(absolute.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) error = OsError::of(static_cast<int>(::GetLastError())).reason();
    return reinterpret_cast<void*>(module);
}

void* moduleFunction(void* module, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

void closeModule(void* module) { ::FreeLibrary(static_cast<HMODULE>(module)); }

} // namespace platform
