#include "System.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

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
    return _NSGetExecutablePath(path, &size) == 0 ? fs::path(path) : fs::path();
#else
    std::error_code error;
    const fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
#endif
}

} // namespace

std::string localTimeText(std::time_t time) {
    char text[32];
    return ::ctime_r(&time, text) ? text : "";
}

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

const char* const kHostPlatform = "Mac OS X";

const char* const kModuleSuffix = ".so";

void* openModule(const std::string& path, std::string& error) {
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) error = ::dlerror();
    return module;
}

void* moduleFunction(void* module, const char* name) { return ::dlsym(module, name); }

void closeModule(void* module) { ::dlclose(module); }

} // namespace platform
