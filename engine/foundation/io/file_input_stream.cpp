#include "foundation/io/file_input_stream.h"

#include "foundation/io/file_io_queue.h"

#include <cstring>

namespace korvalin {

FileInputStream::FileInputStream(const Win32File& file, Allocator& allocator, bool asynchronous)
    : file_(file), async_(asynchronous), buffer_(allocator) {
    size = file.size;
    position = file_.tell();
}

FileInputStream::~FileInputStream() {
    // The read lands in a queue buffer: releasing it without waiting never writes freed memory.
    if (pending_ != -1)
        file_queue_release(pending_);
    file_.close_queued();
}

void FileInputStream::collect_pending(bool wait) {
    if (wait)
        file_queue_wait(pending_);
    u32 arrived = file_queue_bytes_read(pending_);
    file_queue_release(pending_);
    pending_ = -1;
    if (arrived < pending_size_) {
        // The missing bytes are the last ones of the buffer: hand out only what arrived.
        buffer_.resize(buffer_.size() - (pending_size_ - arrived));
        error = true;
    }
}

void FileInputStream::drop_front(u32 bytes) {
    if (bytes == 0)
        return;
    std::memmove(buffer_.data(), buffer_.data() + bytes, buffer_.size() - bytes);
    buffer_.resize(buffer_.size() - bytes);
}

void FileInputStream::issue_read() {
    u64 offset = position + u64(cursor - start) + buffer_.size();
    u32 wanted = async_ ? read_size_ * 2 : read_size_;
    if (buffer_.capacity() < wanted) {
        buffer_.grow(wanted);
        // The bytes may have moved; the cursor is at start whenever a read is issued.
        start = cursor = buffer_.data();
        if (buffer_.capacity() < wanted) {
            error = true;
            return;
        }
    }
    u64 left = offset < size ? size - offset : 0;
    u32 n = read_size_;
    if (buffer_.capacity() - buffer_.size() < n)
        n = buffer_.capacity() - buffer_.size();
    if (left < n)
        n = u32(left);
    if (n == 0)
        return;

    u32 old_size = buffer_.size();
    buffer_.resize(old_size + n);
    u8* destination = buffer_.data() + old_size;
    start = cursor = buffer_.data();
    if (async_) {
        pending_ = file_queue_read_async(file_, offset, destination, n);
        if (pending_ != -1) {
            // The new bytes count once the read is collected.
            pending_size_ = n;
            buffered = old_size;
            return;
        }
        // No I/O queue: read now.
    }
    u32 arrived = file_.read_at(offset, destination, n);
    if (arrived < n) {
        buffer_.resize(old_size + arrived);
        error = true;
    }
    buffered = buffer_.size();
}

u32 FileInputStream::fill(u32 minimum) {
    if (pending_ != -1)
        collect_pending(true);
    u32 consumed = u32(cursor - start);
    drop_front(consumed);
    position += consumed;
    start = cursor = buffer_.data();
    buffered = buffer_.size();

    issue_read();
    if (available() >= minimum)
        return available();
    if (pending_ != -1)
        collect_pending(true);
    start = cursor = buffer_.data();
    buffered = buffer_.size();
    return buffered;
}

bool FileInputStream::poll() {
    if (pending_ == -1)
        return true;
    if (!file_queue_is_done(pending_))
        return false;
    // The bytes become available at the next fill.
    collect_pending(false);
    return true;
}

void FileInputStream::seek(u64 offset) {
    if (pending_ != -1)
        collect_pending(true);
    if (position < offset && offset < position + buffer_.size())
        drop_front(u32(offset - position));
    else
        buffer_.clear();
    position = offset;
    start = cursor = buffer_.data();
    buffered = buffer_.size();
}

void FileInputStream::set_read_size(u32 bytes) {
    // A read size of 0 would never make progress.
    if (bytes != 0)
        read_size_ = bytes;
}

} // namespace korvalin
