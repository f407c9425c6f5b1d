/*
 * Finds the same folders through the Windows API and the APPDATA variable.
 */
#include "Folders.h"

#include <windows.h>

#include <cstdlib>
#include <filesystem>

namespace telvina {

namespace platform {

std::string programFolder() {
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    // Zero is failure; a length of MAX_PATH means that the path was cut off.
    if (length == 0 || length == MAX_PATH) return std::string();
    return std::filesystem::path(std::wstring(path, length)).parent_path().string();
}

std::string userDataFolder() {
    const char* folder = std::getenv("APPDATA");
    return folder ? folder : "";
}

} // namespace platform

} // namespace telvina
