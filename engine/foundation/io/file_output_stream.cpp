/*
 * Gathers output in one buffer and hands it to the file on a flush, before a seek and at
 * destruction; the bytes from start to cursor are those still unwritten.
 */
#include "foundation/io/file_output_stream.h"

namespace korvalin {

FileOutputStream::FileOutputStream(const Win32File& file, Allocator& allocator)
    : file_(file), allocator_(&allocator) {
    start = cursor = static_cast<u8*>(allocator.allocate(buffer_size, 4).pointer);
    capacity = start ? buffer_size : 0;
    error = !start;
    position = file_.tell();
}

FileOutputStream::~FileOutputStream() {
    flush();
    allocator_->deallocate(start);
    file_.close();
}

u64 FileOutputStream::flush() {
    u64 n = u64(cursor - start);
    if (n != 0 && !file_.write(start, n))
        error = true;
    // Advances even when the write failed, so lost bytes still count in the position.
    position += n;
    cursor = start;
    return position;
}

void FileOutputStream::seek(u64 offset) {
    flush();
    if (!file_.seek(offset))
        error = true;
    position = offset;
    cursor = start;
}

} // namespace korvalin
