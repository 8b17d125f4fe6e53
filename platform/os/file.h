// Stands in for the Win32 file calls: files opened by handle and read, written, positioned and
// closed; queries of a path's kind, size and last-write time; directory listing, creation and
// removal; renaming with or without replacing; second names (links); and the per-user data
// folder.
//
// Paths are UTF-8. Engine paths may be joined with '\', which the layer takes as '/'. Times are
// FILETIME values: 100-nanosecond units since 1601-01-01 UTC. Callable from any thread; a handle
// is used by one thread at a time, except for reads, which are positional and never move the
// handle's position. Failure is reported by the result; nothing here logs or ends the process.
#pragma once

#include <cstdint>
#include <string>

namespace korvalin::os {

using FileHandle = int;
constexpr FileHandle invalid_file_handle = -1;

// What a read or write moved. failed: the system reported an error; bytes still counts what went
// through before it. A read that meets the end of the file is short without failing.
struct FileTransfer {
    uint64_t bytes;
    bool failed;
};

// Rewrites an engine path in place as the functions below open it ('\' becomes '/'), so that a
// message can show the path that was actually opened. Null is left alone.
void make_native_path(char* path);

// Read-only; a directory is refused, as it is on Windows.
FileHandle open_file_for_reading(const char* path);
// Write-only, made when missing; truncate empties an existing file, else it is kept as it was.
FileHandle open_file_for_writing(const char* path, bool truncate);
// Write-only, a new file only: fails when anything already has the name, a symbolic link
// included, which is never followed (a file another user planted there is never written).
FileHandle create_file_for_writing(const char* path);
bool close_file(FileHandle file);

// Reads at offset; the handle's position is left alone.
FileTransfer read_file_at(FileHandle file, uint64_t offset, void* destination, uint64_t size);
// Writes at the handle's position and moves it.
FileTransfer write_file(FileHandle file, const void* source, uint64_t size);
// Positions from the start of the file.
bool seek_file(FileHandle file, uint64_t offset);
bool tell_file(FileHandle file, uint64_t& offset);
bool file_size(FileHandle file, uint64_t& size);

struct PathInfo {
    bool is_directory;
    uint64_t size;
    uint64_t last_write_time;
};

// False when the path names nothing (or cannot be examined).
bool path_info(const char* path, PathInfo& info);
// Calls visit with the name of every entry of the directory, "." and ".." included, in the
// system's order; false (no call) when the path cannot be listed.
using DirectoryVisitor = void (*)(void* user, const char* name);
bool list_directory(const char* path, DirectoryVisitor visit, void* user);
// The parent must exist; false when the directory could not be made (or already exists).
bool create_directory(const char* path);
bool delete_file(const char* path);
// The directory must be empty.
bool delete_directory(const char* path);
// False when to exists: an existing target is never replaced.
bool rename_without_replace(const char* from, const char* to);
// Moves from over to in one step: a reader sees the old file or the new one, never a mix, also
// after a power loss (from is synced to the disk before the move, the folder after it). Only
// for a file that must never be left half-written (the user's settings); false when the move
// failed, to then unchanged.
bool rename_replacing(const char* from, const char* to);

// Gives the file at from a second name, to (a hard link): both name the same bytes until one is
// replaced. False when to exists or the file system has no such links.
bool link_file(const char* from, const char* to);

// $XDG_DATA_HOME, else $HOME/.local/share; false when neither is set. The folder is not made.
bool user_data_directory(std::string& path);

// A last-write time from the Unix clock.
uint64_t file_time_from_unix(int64_t seconds, uint32_t nanoseconds);

} // namespace korvalin::os
