// FileSystem: the engine's file interface. Every component that touches files outside the
// resource stream (bundles, the unpacked data directory, mods, downloadable content, settings,
// save files, crash reports) goes through one, never through the platform.
//
// Paths are UTF-8 and relative to the file system's root; they may be joined with '\'. Streams
// and their handles' counts come from the allocator the caller passes. Threads: implementations
// say; the disk file system may be used from several threads at once.
//
// Failure: queries return their value with an error text, null on success; the text lives in a
// shared ring of 16 buffers and is used or copied at once. A failed open gives an empty handle
// with the text. Creating and deleting report nothing; rename, replace and link their results.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/io/input_stream.h"
#include "foundation/io/output_stream.h"
#include "foundation/io/shared_handle.h"
#include "foundation/text/string.h"

namespace korvalin {

template <class T> struct FileResult {
    T value;
    const char* error;
};

class FileSystem {
public:
    FileSystem() = default;
    virtual ~FileSystem() = default;

    // Appends the names of the directory's entries; nothing when it cannot be listed.
    virtual void list(const char* path, Array<String>& out) = 0;
    // Appends path joined with each name that list gives.
    virtual void list_paths(const char* path, Array<String>& out) = 0;
    virtual bool exists(const char* path) = 0;
    // The last-write time as a FILETIME: 100-nanosecond units since 1601-01-01 UTC.
    virtual FileResult<u64> last_modified(const char* path) = 0;
    virtual FileResult<bool> is_directory(const char* path) = 0;
    virtual FileResult<u64> size(const char* path) = 0;
    // With asynchronous, the stream reads ahead through the file I/O queue.
    virtual FileResult<SharedHandle<InputStream>> open_input(const char* path, Allocator& allocator,
                                                             bool asynchronous) = 0;
    // An existing file keeps its contents.
    virtual void create_file(const char* path) = 0;
    // The parent must exist.
    virtual void create_directory(const char* path) = 0;
    // Makes every missing directory of the path.
    virtual void create_directories(const char* path) = 0;
    virtual void delete_file(const char* path) = 0;
    // The directory must be empty.
    virtual void delete_directory(const char* path) = 0;
    // False when the move failed; an existing target is never replaced.
    virtual bool rename(const char* from, const char* to) = 0;
    // Moves from over to in one step, replacing a file there: a reader finds the old file or the
    // whole new one, also after a power loss (from reaches the disk before the move, the
    // directory after it). False when the move failed, to as it was. A file system that cannot
    // promise this refuses.
    virtual bool replace(const char* from, const char* to) {
        (void)from, (void)to;
        return false;
    }
    // Gives the file from the second name to (a hard link), which must not exist; false when it
    // failed. A file system without such names refuses.
    virtual bool link(const char* from, const char* to) {
        (void)from, (void)to;
        return false;
    }
    // Without append an existing file is emptied; with append writing starts at its end.
    virtual FileResult<SharedHandle<OutputStream>>
    open_output(const char* path, Allocator& allocator, bool append) = 0;
    // A new file only: fails when anything has the name, and a link there is never followed, so
    // that a name planted in a writable folder cannot redirect the write. A file system that
    // cannot promise this refuses.
    virtual FileResult<SharedHandle<OutputStream>> create_output(const char* path,
                                                                 Allocator& allocator) {
        (void)path, (void)allocator;
        return {{}, "new files cannot be made here"};
    }
    // The path as the system will see it, on allocator.
    virtual String full_path(const char* path, Allocator& allocator) = 0;
};

// Makes directory and every missing directory above it, through fs.
void create_directories_in(FileSystem& fs, const char* directory);
// Makes every missing directory above the file at file_path, through fs.
void create_parent_directories(FileSystem& fs, const char* file_path);
// The user's per-user data folder (not made here); false, with out unchanged, when there is none.
bool app_data_directory(String& out);

} // namespace korvalin
