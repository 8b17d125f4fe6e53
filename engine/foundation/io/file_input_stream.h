// FileInputStream: an InputStream over a file, read in pieces of its read size (32 KB unless set)
// into a buffer from the allocator it was given. With asynchronous read-ahead it keeps one read
// outstanding on the file I/O queue while the caller consumes the bytes before it.
//
// The stream owns the file and closes it through the I/O queue after its own reads; the file's
// size is the stream's size and the file's position its start. One thread at a time; the
// allocator must outlive the stream. Failure: a read that delivers fewer bytes than the file
// promised (the file shrank, or the system failed) hands out only what arrived and sets error;
// a buffer that cannot grow sets error and reads nothing.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/io/input_stream.h"
#include "foundation/io/win32_file.h"

namespace korvalin {

class FileInputStream final : public InputStream {
public:
    static constexpr u32 default_read_size = 0x8000;

    FileInputStream(const Win32File& file, Allocator& allocator, bool asynchronous);
    ~FileInputStream() override;

    void seek(u64 offset) override;
    void set_read_size(u32 bytes) override;
    u32 fill(u32 minimum) override;
    bool poll() override;

private:
    void issue_read();
    // Waits for the outstanding read, or collects it when poll found it done.
    void collect_pending(bool wait);
    void drop_front(u32 bytes);

    Win32File file_;
    bool async_;
    i32 pending_ = -1;
    u32 pending_size_ = 0;
    u32 read_size_ = default_read_size;
    // The bytes from start on, including those of the outstanding read.
    PodArray<u8> buffer_;
};

} // namespace korvalin
