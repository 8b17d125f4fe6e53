// Win32File: an open file and its size when it was opened, as a plain value that the file
// systems fill and the file streams then own.
//
// Copies share the handle: exactly one owner closes it. read_at and close_queued go through the
// process's file I/O queue when one is installed (file_io_queue.h), so that they run on the I/O
// thread in submission order; without one they work at once on the calling thread. Failure:
// reads return the bytes that arrived (fewer than asked when the file ended or the system
// failed), writes and positioning return false.
#pragma once

#include "foundation/types.h"
#include "platform/os/file.h"

namespace korvalin {

struct Win32File {
    os::FileHandle handle = os::invalid_file_handle;
    u64 size = 0;

    // At the handle's position.
    bool write(const void* source, u64 n);
    // The handle's position; 0 when it cannot be had.
    u64 tell() const;
    bool seek(u64 offset);
    bool close();

    // A synchronous read at offset, performed on the I/O thread when there is one.
    u32 read_at(u64 offset, void* destination, u32 n);
    // Closes after every request submitted before it; the caller does not wait.
    void close_queued();
};

} // namespace korvalin
