#include "Modules.h"

#include <dlfcn.h>

namespace telvina {

namespace platform {

const char* const kModuleSuffix = ".so";

void* openModule(const std::string& path, std::string& error) {
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) error = ::dlerror();
    return module;
}

void* moduleFunction(void* module, const char* name) { return ::dlsym(module, name); }

void closeModule(void* module) { ::dlclose(module); }

} // namespace platform

} // namespace telvina
