/*
 * Sends file reads and closes through one process-wide queue when it is installed, and otherwise
 * works directly on the file handle. An asynchronous read yields an id that is polled or waited
 * on, asked for its byte count and then released. Each call loads the queue pointer again, so an
 * id has meaning only while the queue that issued it stays installed.
 */
#include "foundation/io/win32_file.h"

#include "foundation/io/file_io_queue.h"

#include <atomic>

namespace korvalin {

namespace {
std::atomic<FileIoQueue*> installed_queue{nullptr};
} // namespace

void set_file_io_queue(FileIoQueue* queue) {
    // Pairs with the acquire load in file_io_queue: a thread that sees the pointer also sees the
    // queue's construction.
    installed_queue.store(queue, std::memory_order_release);
}

FileIoQueue* file_io_queue() {
    return installed_queue.load(std::memory_order_acquire);
}

i32 file_queue_read_async(const Win32File& file, u64 offset, void* destination, u32 size) {
    FileIoQueue* queue = file_io_queue();
    return queue ? queue->read(file, offset, destination, size, true) : -1;
}

bool file_queue_is_done(i32 id) {
    FileIoQueue* queue = file_io_queue();
    // Without a queue nothing can be pending, so a polling loop ends.
    return queue ? queue->is_done(id) : true;
}

void file_queue_wait(i32 id) {
    if (FileIoQueue* queue = file_io_queue())
        queue->wait(id);
}

void file_queue_release(i32 id) {
    if (FileIoQueue* queue = file_io_queue())
        queue->release(id);
}

u32 file_queue_bytes_read(i32 id) {
    FileIoQueue* queue = file_io_queue();
    return queue ? queue->bytes_read(id) : 0;
}

bool Win32File::write(const void* source, u64 n) {
    os::FileTransfer transfer = os::write_file(handle, source, n);
    // A short write counts as a failure even when the system reports none.
    return !transfer.failed && transfer.bytes == n;
}

u64 Win32File::tell() const {
    u64 offset = 0;
    return os::tell_file(handle, offset) ? offset : 0;
}

bool Win32File::seek(u64 offset) {
    return os::seek_file(handle, offset);
}

bool Win32File::close() {
    return os::close_file(handle);
}

u32 Win32File::read_at(u64 offset, void* destination, u32 n) {
    FileIoQueue* queue = file_io_queue();
    if (!queue)
        return u32(os::read_file_at(handle, offset, destination, n).bytes);
    i32 id = queue->read(*this, offset, destination, n, false);
    queue->wait(id);
    // Asked after the wait, when the count is final, and before release gives up the id.
    u32 bytes = queue->bytes_read(id);
    queue->release(id);
    return bytes;
}

void Win32File::close_queued() {
    FileIoQueue* queue = file_io_queue();
    if (!queue) {
        close();
        return;
    }
    queue->release(queue->close(*this));
}

} // namespace korvalin
