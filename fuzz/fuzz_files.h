// Files for the fuzz targets that read from disk: one fresh directory per run, and whole files
// written into it. A directory or file that cannot be made ends the run with a message: a target
// that silently read nothing would report clean coverage it never had.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

inline std::string make_fuzz_directory(const char* name) {
    std::string pattern = std::string("/tmp/korvalin_") + name + "_fuzz_XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern;
}

inline void write_fuzz_file(const std::string& path, const void* data, size_t size) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out || std::fwrite(data, 1, size, out) != size || std::fclose(out) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
}
