// Files for the fuzz targets that read from disk: one fresh directory per run, and whole files
// written into it. A directory or file that cannot be made ends the run with a message: a target
// that silently read nothing would report clean coverage it never had.
#pragma once

#include <cstdint>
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

// A bundle file around the given decompressed contents: the u32 the reader passes over, the
// total, then raw 64 KB blocks, so that the block layer stays intact whatever the contents.
inline std::string raw_bundle_file(const uint8_t* contents, size_t size) {
    std::string file(4, '\0');
    uint64_t total = size;
    file.append(reinterpret_cast<const char*>(&total), 8);
    for (size_t at = 0; at < size; at += 0x10000) {
        uint32_t stored = 0x10000;
        file.append(reinterpret_cast<const char*>(&stored), 4);
        std::string block(reinterpret_cast<const char*>(contents) + at,
                          size - at < 0x10000 ? size - at : 0x10000);
        block.resize(0x10000, '\0');
        file += block;
    }
    return file;
}
