// GatedFileSystem: a disk file system whose opens wait at a gate, so that a test can hold the
// thread that opens (the file queue's) while it lines up requests behind it.
#pragma once

#include "foundation/threads/event.h"
#include "resource/disk_file_system.h"

namespace korvalin::test {

// Opens files of the disk, each only after proceed is set; entered is set as an open begins.
class GatedFileSystem final : public FileSystem {
public:
    void list(const char* path, Array<String>& out) override { disk_.list(path, out); }
    void list_paths(const char* path, Array<String>& out) override { disk_.list_paths(path, out); }
    bool exists(const char* path) override { return disk_.exists(path); }
    FileResult<u64> last_modified(const char* path) override { return disk_.last_modified(path); }
    FileResult<bool> is_directory(const char* path) override { return disk_.is_directory(path); }
    FileResult<u64> size(const char* path) override { return disk_.size(path); }
    FileResult<SharedHandle<InputStream>> open_input(const char* path, Allocator& allocator,
                                                     bool asynchronous) override {
        entered.set();
        proceed.wait();
        return disk_.open_input(path, allocator, asynchronous);
    }
    void create_file(const char* path) override { disk_.create_file(path); }
    void create_directory(const char* path) override { disk_.create_directory(path); }
    void create_directories(const char* path) override { disk_.create_directories(path); }
    void delete_file(const char* path) override { disk_.delete_file(path); }
    void delete_directory(const char* path) override { disk_.delete_directory(path); }
    bool rename(const char* from, const char* to) override { return disk_.rename(from, to); }
    FileResult<SharedHandle<OutputStream>> open_output(const char* path, Allocator& allocator,
                                                       bool append) override {
        return disk_.open_output(path, allocator, append);
    }
    FileResult<SharedHandle<OutputStream>> create_output(const char* path,
                                                         Allocator& allocator) override {
        return disk_.create_output(path, allocator);
    }
    String full_path(const char* path, Allocator& allocator) override {
        return disk_.full_path(path, allocator);
    }

    Event entered{true, false, "entered"};
    Event proceed{true, false, "proceed"};

private:
    DiskFileSystem disk_{""};
};

} // namespace korvalin::test
