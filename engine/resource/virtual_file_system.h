// VirtualFileSystem: a FileSystem made of one root directory and a table of mounts. A mount makes
// a top-level name appear in the tree although its directory lives elsewhere: with the mount
// (core, D), the path core\x is D joined with core\x whenever the root has no core of its own.
//
// A path is served by the file system its deciding component picks: the first component that
// brings the depth to 1 ("." is skipped, ".." steps back up). The root serves it when it has that
// name, else the first mount of that name whose directory has it, else the root again.
//
// Ownership: the object owns its root and its mounts' disk file systems. Threads: the root and
// the mounts are set on the main thread during start-up; afterwards the object is only read, and
// its operations may run on any thread, as the disk file system's may. Failure: as the FileSystem
// interface says; resolution itself cannot fail.
#pragma once

#include "foundation/memory/proxy_allocator.h"
#include "resource/disk_file_system.h"

namespace korvalin {

class VirtualFileSystem final : public FileSystem {
public:
    explicit VirtualFileSystem(const char* root);
    VirtualFileSystem(const VirtualFileSystem&) = delete;
    VirtualFileSystem& operator=(const VirtualFileSystem&) = delete;

    // The mounts stay.
    void set_root(const char* directory);
    // Appends a mount; a repeated name is allowed and tried after the earlier one.
    void mount(const char* name, const char* directory);
    FileSystem& resolve(const char* path);

    // Listing the empty path also appends every mount's name, in table order.
    void list(const char* path, Array<String>& out) override;
    void list_paths(const char* path, Array<String>& out) override;
    bool exists(const char* path) override;
    FileResult<u64> last_modified(const char* path) override;
    FileResult<bool> is_directory(const char* path) override;
    FileResult<u64> size(const char* path) override;
    FileResult<SharedHandle<InputStream>> open_input(const char* path, Allocator& allocator,
                                                     bool asynchronous) override;
    void create_file(const char* path) override;
    void create_directory(const char* path) override;
    void create_directories(const char* path) override;
    void delete_file(const char* path) override;
    void delete_directory(const char* path) override;
    // Resolved by the source path; both paths are passed on.
    bool rename(const char* from, const char* to) override;
    FileResult<SharedHandle<OutputStream>> open_output(const char* path, Allocator& allocator,
                                                       bool append) override;
    String full_path(const char* path, Allocator& allocator) override;

    const char* root() const { return root_.root(); }
    u32 mount_count() const { return mounts_.size(); }
    const char* mount_name(u32 i) const { return mounts_[i].name.c_str(); }

private:
    struct Mount {
        explicit Mount(Allocator& allocator) : name(allocator) {}
        String name;
        SharedHandle<FileSystem> file_system;
    };

    void append_mount_names(const char* path, Array<String>& out) const;

    // "VirtualFileSystem": the mount table, its names and its file systems.
    ProxyAllocator allocator_;
    DiskFileSystem root_;
    Array<Mount> mounts_;
};

} // namespace korvalin
