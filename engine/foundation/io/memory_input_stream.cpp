/*
 * Presents the caller's whole range as a buffer that is already full, so seek only moves the
 * cursor and fill just reports what remains.
 */
#include "foundation/io/memory_input_stream.h"

namespace korvalin {

MemoryInputStream::MemoryInputStream(const void* data, u64 n) {
    if (n > 0xffffffffu) {
        error = true;
        return;
    }
    size = n;
    start = cursor = static_cast<const u8*>(data);
    buffered = u32(n);
}

void MemoryInputStream::seek(u64 offset) {
    cursor = start + (offset < size ? offset : size);
}

u32 MemoryInputStream::fill(u32 minimum) {
    (void)minimum;
    return available();
}

} // namespace korvalin
