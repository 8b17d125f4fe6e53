/*
 * Serves a path by choosing one disk file system for it and passing the call on. The file
 * operations go through resolve, which takes the deciding component from the path, asks the root
 * for that name first, then the mounts in table order. The path itself is handed on whole, so a
 * mount's directory must contain the mounted name as an entry of its own. Listing also adds the
 * mount names to what the chosen file system reports.
 */
#include "resource/virtual_file_system.h"

#include "foundation/memory/memory_globals.h"

namespace korvalin {

namespace {

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

// The first component of path that brings the depth to 1, as a copy; false when none does.
bool deciding_component(const char* path, String& out) {
    // Depth counts from the start of the path, so ".." can take it below zero: "./core/x" gives
    // "core", while "../a/b" goes to -1, 0, 1 and gives "b".
    i32 depth = 0;
    const char* start = path;
    for (;;) {
        const char* end = start;
        while (*end && !is_separator(*end))
            ++end;
        u32 length = u32(end - start);
        bool dot = length == 1 && start[0] == '.';
        bool dot_dot = length == 2 && start[0] == '.' && start[1] == '.';
        // An empty path has no components at all; an empty piece between separators is one.
        bool component = length > 0 || *end || start != path;
        // A leading separator makes an empty first piece that counts, so "/core" gives an empty
        // component and not "core".
        if (component && !dot) {
            depth += dot_dot ? -1 : 1;
            if (depth == 1 && !dot_dot) {
                out.assign(start, length);
                return true;
            }
        }
        if (!*end)
            return false;
        start = end + 1;
    }
}

} // namespace

VirtualFileSystem::VirtualFileSystem(const char* root)
    : allocator_("VirtualFileSystem", default_allocator()), root_(root), mounts_(allocator_) {}

void VirtualFileSystem::set_root(const char* directory) {
    root_ = DiskFileSystem(directory);
}

void VirtualFileSystem::mount(const char* name, const char* directory) {
    SharedHandle<FileSystem> file_system = SharedHandle<FileSystem>::adopt(
        allocator_, make_object<DiskFileSystem>(allocator_, directory));
    // A mount whose file system could not be made is left out, so resolve can call through every
    // entry without a null check.
    if (!file_system)
        return;
    Mount entry(allocator_);
    entry.name.assign(name);
    entry.file_system = file_system;
    mounts_.push_back(entry);
}

FileSystem& VirtualFileSystem::resolve(const char* path) {
    String component(allocator_);
    // The test is on the component alone: once the root has "core", a missing core/x is not looked
    // for in a mount.
    if (!deciding_component(path, component) || root_.exists(component.c_str()))
        return root_;
    for (Mount& entry : mounts_) {
        if (entry.name == component && entry.file_system->exists(component.c_str()))
            return *entry.file_system;
    }
    // A top-level name found nowhere goes to the root, which is therefore where a new one is
    // created.
    return root_;
}

void VirtualFileSystem::append_mount_names(const char* path, Array<String>& out) const {
    // The empty path alone counts as the top here; "." gets no mount names. A name the root also
    // has is listed twice.
    if (path[0])
        return;
    for (const Mount& entry : mounts_)
        push_back_string(out, entry.name.c_str());
}

void VirtualFileSystem::list(const char* path, Array<String>& out) {
    resolve(path).list(path, out);
    append_mount_names(path, out);
}

void VirtualFileSystem::list_paths(const char* path, Array<String>& out) {
    resolve(path).list_paths(path, out);
    append_mount_names(path, out);
}

bool VirtualFileSystem::exists(const char* path) {
    return resolve(path).exists(path);
}

FileResult<u64> VirtualFileSystem::last_modified(const char* path) {
    return resolve(path).last_modified(path);
}

FileResult<bool> VirtualFileSystem::is_directory(const char* path) {
    return resolve(path).is_directory(path);
}

FileResult<u64> VirtualFileSystem::size(const char* path) {
    return resolve(path).size(path);
}

FileResult<SharedHandle<InputStream>>
VirtualFileSystem::open_input(const char* path, Allocator& allocator, bool asynchronous) {
    return resolve(path).open_input(path, allocator, asynchronous);
}

void VirtualFileSystem::create_file(const char* path) {
    resolve(path).create_file(path);
}

void VirtualFileSystem::create_directory(const char* path) {
    resolve(path).create_directory(path);
}

void VirtualFileSystem::create_directories(const char* path) {
    resolve(path).create_directories(path);
}

void VirtualFileSystem::delete_file(const char* path) {
    resolve(path).delete_file(path);
}

void VirtualFileSystem::delete_directory(const char* path) {
    resolve(path).delete_directory(path);
}

bool VirtualFileSystem::rename(const char* from, const char* to) {
    // A target under another top-level name is still taken by the source's file system.
    return resolve(from).rename(from, to);
}

FileResult<SharedHandle<OutputStream>>
VirtualFileSystem::open_output(const char* path, Allocator& allocator, bool append) {
    return resolve(path).open_output(path, allocator, append);
}

String VirtualFileSystem::full_path(const char* path, Allocator& allocator) {
    return resolve(path).full_path(path, allocator);
}

} // namespace korvalin
