// Bytes as strings, for building and checking stored data: a value's bytes in the machine's
// order, and the whole of an archive (a failed read fails the calling test). Safe on any thread.
#pragma once

#include "foundation/io/input_archive.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalin::test {

inline std::string u32_bytes(u32 value) {
    return std::string(reinterpret_cast<const char*>(&value), 4);
}

inline std::string u64_bytes(u64 value) {
    return std::string(reinterpret_cast<const char*>(&value), 8);
}

inline std::string read_archive(InputArchive archive) {
    std::string bytes(archive.size, '\0');
    EXPECT_TRUE(archive.read(bytes.data(), bytes.size()));
    return bytes;
}

} // namespace korvalin::test
