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

// Writes the pieces into the file at path below the folder root, for a path that outside input
// names (a script's, say), so that nothing outside root can be reached through it. root itself
// is taken as it is; every part of path is walked without following symbolic links, and a link
// anywhere in it (a folder on the way, a dangling one, the file itself) refuses the write, as do
// a ".." part and a part that is no folder. Missing folders are made. The file is written under
// a new temporary name (made exclusively, never through a link) and renamed into place, which
// replaces a file of that name. False on any failure, with nothing left behind: no temporary and
// none of the folders this call made.
bool write_file_below(const char* root, const char* path, const FilePiece* pieces, uint32_t count);

} // namespace korvalin::os
