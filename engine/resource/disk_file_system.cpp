/*
 * Serves files and directories under one root folder through the platform's os calls. A path from
 * the caller is joined to the root as a FullPath, in temporary memory that lasts for one
 * operation, and handed to the platform. Queries that return a FileResult, and the opens, give
 * either a value or an error text; the opens wrap the file handle in a stream that the returned
 * handle owns. The root is the only state the operations share.
 */
#include "resource/disk_file_system.h"

#include "foundation/fatal_error.h"
#include "foundation/io/file_input_stream.h"
#include "foundation/io/file_output_stream.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/string_helpers.h"

#include <cstring>

namespace korvalin {

namespace {

// One operation's full path, in scoped temporary memory: a short one never reaches the heap.
// When it cannot be made whole it is empty, which no operation finds.
struct FullPath {
    FullPath(const char* root, const char* path)
        : temp(thread_temp_pool()), text(path_join(root, path, temp)) {}
    const char* c_str() const { return text.c_str(); }
    // For a message: the path as the file layer opened it.
    const char* opened() {
        // Rewrites the text in place, so it is called only once the operation has failed and the
        // path is not needed again.
        os::make_native_path(text.data());
        return text.c_str();
    }

    // Declared before text, which takes its memory from it: built first and destroyed last.
    ScopedTempAllocator temp;
    String text;
};

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

bool ends_with(const char* text, u32 length, const char* suffix) {
    u32 n = u32(std::strlen(suffix));
    // The length test comes first, as a name shorter than the suffix would be compared from before
    // its start.
    return length >= n && std::memcmp(text + length - n, suffix, n) == 0;
}

// Dot files, "__" names and the leftovers of merges and of the level editor are not data.
bool listed(const char* name) {
    u32 length = u32(std::strlen(name));
    return name[0] != '.' && std::strncmp(name, "__", 2) != 0 &&
           !ends_with(name, length, ".orig") && !ends_with(name, length, ".rej") &&
           !ends_with(name, length, ".level_editor");
}

void append_listed(void* user, const char* name) {
    if (listed(name))
        push_back_string(*static_cast<Array<String>*>(user), name);
}

} // namespace

// root_ takes its memory from allocator_, so allocator_ has to be constructed first.
DiskFileSystem::DiskFileSystem(const char* root)
    : allocator_("file_system", default_allocator()), root_(allocator_, root) {}

DiskFileSystem& DiskFileSystem::operator=(const DiskFileSystem& other) {
    // Only the root is copied; allocator_ stays as it is, because root_ was built on it.
    if (this != &other)
        root_ = other.root_;
    return *this;
}

void DiskFileSystem::list(const char* path, Array<String>& out) {
    FullPath full(root(), path);
    os::list_directory(full.c_str(), append_listed, &out);
}

void DiskFileSystem::list_paths(const char* path, Array<String>& out) {
    ScopedTempAllocator temp(thread_temp_pool());
    Array<String> names(temp);
    // list leaves bare names in temporary memory; they are joined to path as the caller gave it,
    // without the root, so each result can be passed back to this file system.
    list(path, names);
    path_join_all(path, names, out);
}

bool DiskFileSystem::exists(const char* path) {
    os::PathInfo info;
    // A directory counts as existing too: path_info answers for both kinds.
    return os::path_info(FullPath(root(), path).c_str(), info);
}

FileResult<u64> DiskFileSystem::last_modified(const char* path) {
    FullPath full(root(), path);
    os::PathInfo info;
    if (!os::path_info(full.c_str(), info))
        return {0, format_message("Cannot check last modified time '%s'", full.opened())};
    return {info.last_write_time, nullptr};
}

FileResult<bool> DiskFileSystem::is_directory(const char* path) {
    FullPath full(root(), path);
    os::PathInfo info;
    // A missing path is an error here, not a plain false: the caller must look at the error text
    // before the value.
    if (!os::path_info(full.c_str(), info))
        return {false, format_message("Cannot check if path is directory '%s'", full.opened())};
    return {info.is_directory, nullptr};
}

FileResult<u64> DiskFileSystem::size(const char* path) {
    FullPath full(root(), path);
    os::PathInfo info;
    if (!os::path_info(full.c_str(), info))
        return {0, format_message("Cannot check size of file %s", full.opened())};
    return {info.size, nullptr};
}

FileResult<SharedHandle<InputStream>>
DiskFileSystem::open_input(const char* path, Allocator& allocator, bool asynchronous) {
    FullPath full(root(), path);
    Win32File file;
    file.handle = os::open_file_for_reading(full.c_str());
    if (file.handle == os::invalid_file_handle)
        return {{}, format_message("Cannot open input '%s'", full.opened())};
    // From here until the stream takes the file over, each failing return has to close it by hand.
    if (!os::file_size(file.handle, file.size)) {
        file.close();
        return {{}, format_message("Cannot check size of file %s", full.opened())};
    }
    FileInputStream* stream =
        make_object<FileInputStream>(allocator, file, allocator, asynchronous);
    if (!stream) {
        file.close();
        return {{}, format_message("Cannot open input '%s'", full.opened())};
    }
    // A failed count deletes the stream, which closes the file.
    SharedHandle<InputStream> handle = SharedHandle<InputStream>::adopt(allocator, stream);
    if (!handle)
        return {{}, format_message("Cannot open input '%s'", full.opened())};
    return {static_cast<SharedHandle<InputStream>&&>(handle), nullptr};
}

namespace {

// The stream over a file just opened for writing; the file is closed on every failure.
FileResult<SharedHandle<OutputStream>> output_stream(Win32File& file, FullPath& full,
                                                     Allocator& allocator, bool append) {
    if (file.handle == os::invalid_file_handle)
        return {{}, format_message("Cannot open output '%s'", full.opened())};
    if (!os::file_size(file.handle, file.size)) {
        file.close();
        return {{}, format_message("Cannot check size of file %s", full.opened())};
    }
    // file.size is the length found on opening, so appending to a 300-byte file starts at byte 300
    // and the old bytes stay.
    if (append && !file.seek(file.size)) {
        file.close();
        return {{}, format_message("Cannot open output '%s'", full.opened())};
    }
    FileOutputStream* stream = make_object<FileOutputStream>(allocator, file, allocator);
    if (!stream) {
        file.close();
        return {{}, format_message("Cannot open output '%s'", full.opened())};
    }
    SharedHandle<OutputStream> handle = SharedHandle<OutputStream>::adopt(allocator, stream);
    if (!handle)
        return {{}, format_message("Cannot open output '%s'", full.opened())};
    return {static_cast<SharedHandle<OutputStream>&&>(handle), nullptr};
}

} // namespace

FileResult<SharedHandle<OutputStream>>
DiskFileSystem::open_output(const char* path, Allocator& allocator, bool append) {
    FullPath full(root(), path);
    Win32File file;
    // The flag is true for a fresh output and false for an append, which needs the bytes already
    // there.
    file.handle = os::open_file_for_writing(full.c_str(), !append);
    return output_stream(file, full, allocator, append);
}

FileResult<SharedHandle<OutputStream>> DiskFileSystem::create_output(const char* path,
                                                                     Allocator& allocator) {
    FullPath full(root(), path);
    Win32File file;
    file.handle = os::create_file_for_writing(full.c_str());
    return output_stream(file, full, allocator, false);
}

void DiskFileSystem::create_file(const char* path) {
    Win32File file;
    // Opened with the flag an append uses and closed at once: nothing is written through it.
    file.handle = os::open_file_for_writing(FullPath(root(), path).c_str(), false);
    if (file.handle != os::invalid_file_handle)
        file.close();
}

void DiskFileSystem::create_directory(const char* path) {
    os::create_directory(FullPath(root(), path).c_str());
}

void DiskFileSystem::create_directories(const char* path) {
    FullPath full(root(), path);
    // Each prefix that ends a component, from the top down; a leading separator stays in them.
    char* text = full.text.data();
    u32 length = full.text.length();
    for (u32 i = 1; i <= length; ++i) {
        // Stops at a separator or the end, unless the character before is a separator: C:/d//a
        // gives C:, C:/d and C:/d//a, and a trailing separator adds nothing.
        if ((i < length && !is_separator(text[i])) || is_separator(text[i - 1]))
            continue;
        char kept = text[i];
        // Cuts the path here for the two calls and puts the character back afterwards, so the
        // next, longer prefix is whole again; at i == length it is the terminator itself.
        text[i] = '\0';
        os::PathInfo info;
        if (!os::path_info(text, info))
            os::create_directory(text);
        text[i] = kept;
    }
}

void DiskFileSystem::delete_file(const char* path) {
    os::delete_file(FullPath(root(), path).c_str());
}

void DiskFileSystem::delete_directory(const char* path) {
    os::delete_directory(FullPath(root(), path).c_str());
}

bool DiskFileSystem::rename(const char* from, const char* to) {
    // Both temporary paths live until the call returns, and both names are taken under this root.
    return os::rename_without_replace(FullPath(root(), from).c_str(), FullPath(root(), to).c_str());
}

bool DiskFileSystem::replace(const char* from, const char* to) {
    return os::rename_replacing(FullPath(root(), from).c_str(), FullPath(root(), to).c_str());
}

bool DiskFileSystem::link(const char* from, const char* to) {
    return os::link_file(FullPath(root(), from).c_str(), FullPath(root(), to).c_str());
}

String DiskFileSystem::full_path(const char* path, Allocator& allocator) {
    // Joined in the caller's allocator, not in a FullPath, since the result outlives this call.
    return path_join(root_.c_str(), path, allocator);
}

} // namespace korvalin
