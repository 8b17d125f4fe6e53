// Helpers for tests over compiled data: byte patterns that compress well or not at all, and
// archives over bytes in memory.
#pragma once

#include "foundation/io/input_archive.h"
#include "tools/data_writer/data_writer.h"

#include <string>

namespace korvalin::test {

// Bytes from a fixed-seed generator: deflate cannot shrink them.
std::string random_bytes(size_t n, uint32_t seed = 1);

// An archive over bytes, which must outlive it; the stream and its count come from allocator.
InputArchive memory_archive(const std::string& bytes, Allocator& allocator, bool swap = false);

} // namespace korvalin::test
