// Stands in for the Win32 module calls: loading a dynamic library from a file, looking up one of
// its exports, freeing it, and the program's own module path.
//
// Callable from any thread; the system counts loads, so a library loaded twice stays mapped until
// it has been freed twice. Failure is reported by the result (null, or an empty path); nothing here
// logs or ends the process.
#pragma once

#include <string>

namespace korvalin::os {

using DynamicLibrary = void*;

// Loads the library at path, resolving all its symbols now. Engine paths may be joined with '\',
// taken as '/'; the path always names a file, so no library search path is consulted.
DynamicLibrary load_dynamic_library(const char* path);
// The address of the export name, or null.
void* dynamic_library_symbol(DynamicLibrary library, const char* name);
// Null does nothing.
void free_dynamic_library(DynamicLibrary library);

// The absolute path of the running program's file, from /proc/self/exe; empty when unknown.
std::string program_path();

} // namespace korvalin::os
