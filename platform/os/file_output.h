// Stands in for the Win32 file calls that write a whole file at once: creating the directories
// above a path and writing a new file. Paths may be joined with '\', which is taken as '/'.
//
// Callable from any thread; no lock. Failures are reported by the result and leave what could
// not be made unmade.
#pragma once

#include <cstdint>

namespace korvalin::os {

struct FilePiece {
    const void* bytes;
    uint64_t size;
};

// Makes every missing directory above the file at path; true when they all exist afterwards.
bool create_parent_directories(const char* path);
// Writes the pieces in order into the file at path, replacing one that is there.
bool write_new_file(const char* path, const FilePiece* pieces, uint32_t count);

} // namespace korvalin::os
