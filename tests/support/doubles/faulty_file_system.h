// FaultyFileSystem: a disk file system rooted at a test's directory that fails the calls a test
// names (opens, writes, links, moves), and can hold the thread that calls it at a gate, so that a
// test sees what its caller leaves behind when the disk says no.
#pragma once

#include "foundation/memory/memory_globals.h"
#include "foundation/threads/event.h"
#include "resource/disk_file_system.h"

#include <atomic>
#include <string>

namespace korvalin::test {

// Forwards each call to a disk file system member and consults atomic flags at the points where a
// test may want a refusal. Refused opens return an error text and refused renames, replaces and
// links return false, in each case before the disk is touched. Write faults work differently: the
// open succeeds, and the stream handed back is a wrapper that cuts the data short when it flushes.
// The flags are read at the time of the call, so a test can switch them between two calls.
class FaultyFileSystem final : public FileSystem {
public:
    explicit FaultyFileSystem(const std::string& root) : disk_(root.c_str()) {}

    void list(const char* path, Array<String>& out) override { disk_.list(path, out); }
    void list_paths(const char* path, Array<String>& out) override { disk_.list_paths(path, out); }
    bool exists(const char* path) override {
        // The flag is read once on entry, so clearing it does not free a thread already waiting
        // here; only proceed does. Setting entered first lets the test know the caller has arrived
        // before it acts.
        if (gated) {
            entered.set();
            proceed.wait();
        }
        return disk_.exists(path);
    }
    FileResult<u64> last_modified(const char* path) override { return disk_.last_modified(path); }
    FileResult<bool> is_directory(const char* path) override { return disk_.is_directory(path); }
    FileResult<u64> size(const char* path) override { return disk_.size(path); }
    FileResult<SharedHandle<InputStream>> open_input(const char* path, Allocator& allocator,
                                                     bool asynchronous) override {
        if (fail_open_input)
            return {{}, "refused by the test"};
        return disk_.open_input(path, allocator, asynchronous);
    }
    void create_file(const char* path) override { disk_.create_file(path); }
    void create_directory(const char* path) override { disk_.create_directory(path); }
    void create_directories(const char* path) override { disk_.create_directories(path); }
    void delete_file(const char* path) override { disk_.delete_file(path); }
    void delete_directory(const char* path) override { disk_.delete_directory(path); }
    bool rename(const char* from, const char* to) override {
        return !fail_rename && disk_.rename(from, to);
    }
    bool replace(const char* from, const char* to) override {
        return !fail_replace && disk_.replace(from, to);
    }
    bool link(const char* from, const char* to) override {
        return !fail_link && disk_.link(from, to);
    }
    // A failed write still leaves the file, holding the first bytes: as a full disk would.
    FileResult<SharedHandle<OutputStream>> open_output(const char* path, Allocator& allocator,
                                                       bool append) override {
        // Checked ahead of the disk call, so a refused open neither creates nor truncates the
        // file.
        if (fail_open_output)
            return {{}, "refused by the test"};
        return with_faults(disk_.open_output(path, allocator, append), allocator);
    }
    FileResult<SharedHandle<OutputStream>> create_output(const char* path,
                                                         Allocator& allocator) override {
        if (fail_open_output)
            return {{}, "refused by the test"};
        return with_faults(disk_.create_output(path, allocator), allocator);
    }
    String full_path(const char* path, Allocator& allocator) override {
        return disk_.full_path(path, allocator);
    }

    std::atomic<bool> fail_open_input{false};
    std::atomic<bool> fail_open_output{false};
    std::atomic<bool> fail_write{false};
    std::atomic<bool> fail_rename{false};
    std::atomic<bool> fail_replace{false};
    std::atomic<bool> fail_link{false};
    // While set, exists waits for proceed after setting entered.
    std::atomic<bool> gated{false};
    Event entered{true, false, "entered"};
    Event proceed{true, false, "proceed"};

private:
    // Passes on the first 4 bytes, then refuses.
    class ShortWrite final : public OutputStream {
    public:
        explicit ShortWrite(SharedHandle<OutputStream> file) : file_(file) {
            start = cursor = buffer_;
            capacity = sizeof buffer_;
        }
        // Pushes out what is still buffered, so a short write that was never flushed also leaves
        // its first bytes. It has to happen here, since a base destructor can no longer reach this
        // override.
        ~ShortWrite() override { flush(); }
        u64 flush() override {
            u64 n = u64(cursor - start);
            if (n > 0 && !error) {
                // With 10 bytes pending, 4 reach the file; with 3, all 3 do, yet error is set
                // either way. Later flushes then write nothing.
                file_->write(start, n < 4 ? n : 4);
                file_->flush();
                error = true;
            }
            // Counts the dropped bytes too: after those 10 bytes the position is 10 although the
            // file holds 4.
            position += n;
            cursor = start;
            return position;
        }

    private:
        SharedHandle<OutputStream> file_;
        u8 buffer_[64];
    };

    FileResult<SharedHandle<OutputStream>> with_faults(FileResult<SharedHandle<OutputStream>> file,
                                                       Allocator& allocator) {
        // fail_write is read only when a stream is opened, so setting it later leaves streams
        // already open unaffected. A failed disk open passes through with its own error.
        if (!fail_write || !file.value)
            return file;
        return {SharedHandle<OutputStream>::adopt(allocator,
                                                  make_object<ShortWrite>(allocator, file.value)),
                nullptr};
    }

    DiskFileSystem disk_;
};

} // namespace korvalin::test
