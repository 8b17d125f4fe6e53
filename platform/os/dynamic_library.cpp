#include "platform/os/dynamic_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace korvalin::os {

DynamicLibrary load_dynamic_library(const char* path) {
    std::string native(path);
    for (char& c : native) {
        if (c == '\\')
            c = '/';
    }
    // A name without a separator would send dlopen through the library search path.
    if (native.find('/') == std::string::npos)
        native.insert(0, "./");
    return dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* dynamic_library_symbol(DynamicLibrary library, const char* name) {
    return library ? dlsym(library, name) : nullptr;
}

void free_dynamic_library(DynamicLibrary library) {
    if (library)
        dlclose(library);
}

std::string program_path() {
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    // A full buffer may be a cut path: report none rather than a wrong directory.
    if (length <= 0 || size_t(length) >= sizeof buffer)
        return {};
    return std::string(buffer, size_t(length));
}

} // namespace korvalin::os
