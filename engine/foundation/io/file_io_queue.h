// FileIoQueue: the queue that performs file reads and closes one at a time on one I/O thread,
// as foundation streams see it. The resource system implements it (its FileQueue) and installs
// the process-wide instance; the foundation only declares it, so that it does not depend on the
// resource system.
//
// Every id is used for waiting or polling by one consumer and released exactly once. Ids that
// were never issued or are already released are not supported. The install is done on the main
// thread while no stream is in use; the calls are made from any thread.
#pragma once

#include "foundation/io/win32_file.h"

namespace korvalin {

class FileIoQueue {
public:
    virtual ~FileIoQueue() = default;

    // With queue_buffer the bytes land in a buffer of the queue and are copied into destination
    // when the consumer sees the request complete, never after a release; without, the I/O
    // thread reads straight into destination.
    virtual i32 read(const Win32File& file, u64 offset, void* destination, u32 size,
                     bool queue_buffer) = 0;
    virtual i32 close(const Win32File& file) = 0;
    // Non-blocking; true once the request has completed (its bytes are then in place).
    virtual bool is_done(i32 id) = 0;
    virtual void wait(i32 id) = 0;
    virtual void release(i32 id) = 0;
    // For a completed read: the bytes that arrived; fewer than asked when the read fell short.
    virtual u32 bytes_read(i32 id) = 0;
};

// Null uninstalls.
void set_file_io_queue(FileIoQueue* queue);
FileIoQueue* file_io_queue();

// The calls of the installed queue; read_async asks for a queue buffer. Without a queue,
// read_async returns -1 and reads nothing, and the others do nothing (is_done is true, bytes_read
// is 0).
i32 file_queue_read_async(const Win32File& file, u64 offset, void* destination, u32 size);
bool file_queue_is_done(i32 id);
void file_queue_wait(i32 id);
void file_queue_release(i32 id);
u32 file_queue_bytes_read(i32 id);

} // namespace korvalin
