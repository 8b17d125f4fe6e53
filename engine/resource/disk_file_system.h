// DiskFileSystem: the FileSystem over a directory of the machine. Every path is joined to the
// root ("" leaves paths as given: absolute, or relative to the current directory). Opened input
// streams are file streams that read through the file I/O queue.
//
// The root is written at construction and by assignment, otherwise only read, and the object
// takes no lock: one file system serves several threads at once while nobody assigns it. Each
// operation makes its full path in the calling thread's scoped temporary memory.
// Failure: as the FileSystem interface says; an open of a directory fails as an open of a
// missing file does.
#pragma once

#include "foundation/memory/proxy_allocator.h"
#include "resource/file_system.h"

namespace korvalin {

class DiskFileSystem final : public FileSystem {
public:
    explicit DiskFileSystem(const char* root);
    DiskFileSystem(const DiskFileSystem&) = delete;
    DiskFileSystem& operator=(const DiskFileSystem& other);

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
    bool rename(const char* from, const char* to) override;
    bool replace(const char* from, const char* to) override;
    bool link(const char* from, const char* to) override;
    FileResult<SharedHandle<OutputStream>> open_output(const char* path, Allocator& allocator,
                                                       bool append) override;
    FileResult<SharedHandle<OutputStream>> create_output(const char* path,
                                                         Allocator& allocator) override;
    String full_path(const char* path, Allocator& allocator) override;

    const char* root() const { return root_.c_str(); }

private:
    // "file_system": the root text.
    ProxyAllocator allocator_;
    String root_;
};

} // namespace korvalin
