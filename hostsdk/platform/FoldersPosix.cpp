/*
 * Finds the program's folder and the user's data folder on Linux and macOS, with an empty string
 * standing for "not found". Environment values pass through one helper that reads an unset
 * variable as empty, so unset and empty count the same.
 */
#include "Folders.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace telvina {

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

fs::path programPath() {
#ifdef __APPLE__
    char path[4096];
    std::uint32_t size = sizeof path;
    // A non-zero result means that the path did not fit the buffer; it becomes an empty path.
    return _NSGetExecutablePath(path, &size) == 0 ? fs::path(path) : fs::path();
#else
    std::error_code error;
    // The error_code overload reports failure without throwing, for instance where /proc is not
    // mounted.
    const fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
#endif
}

} // namespace

std::string programFolder() {
    const fs::path program = programPath();
    return program.empty() ? std::string() : program.parent_path().string();
}

std::string userDataFolder() {
    const std::string home = environment("HOME");
#ifdef __APPLE__
    return home.empty() ? std::string() : (fs::path(home) / "Library/Application Support").string();
#else
    if (const std::string data = environment("XDG_DATA_HOME"); !data.empty()) return data;
    return home.empty() ? std::string() : (fs::path(home) / ".local/share").string();
#endif
}

} // namespace platform

} // namespace telvina
