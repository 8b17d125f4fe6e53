/*
 * Keeps the free list inside the freed blocks themselves: free pushes a block at the head, and
 * allocate walks the links for an equal size before it extends the array.
 */
#include "foundation/containers/block_buffer.h"

namespace korvalin {

i32 BlockBuffer::read_word(u32 offset) const {
    i32 value;
    // Copying by memcpy lets offset be unaligned.
    std::memcpy(&value, bytes_.data() + offset, sizeof value);
    return value;
}

void BlockBuffer::write_word(u32 offset, i32 value) {
    std::memcpy(bytes_.data() + offset, &value, sizeof value);
}

u32 BlockBuffer::allocate(u32 n) {
    i32 previous = -1;
    for (i32 block = free_head_; block != -1; block = read_word(u32(block) + 4)) {
        if (u32(read_word(u32(block))) == n) {
            i32 next = read_word(u32(block) + 4);
            if (previous == -1)
                free_head_ = next;
            else
                write_word(u32(previous) + 4, next);
            return u32(block);
        }
        previous = block;
    }
    u32 offset = bytes_.size();
    // Links are stored as i32 with -1 as the end, so offsets must stay within 31 bits.
    if (n > 0x7FFFFFFFu - offset || !bytes_.resize(offset + n))
        return no_block;
    std::memset(bytes_.data() + offset, 0, n);
    return offset;
}

void BlockBuffer::free(u32 offset, u32 n) {
    // After free(16, 12), word 16 holds 12 and word 20 the old head; allocate(12) then returns 16.
    write_word(offset, i32(n));
    write_word(offset + 4, free_head_);
    free_head_ = i32(offset);
}

bool BlockBuffer::reserve(u32 extra) {
    u32 size = bytes_.size();
    if (extra > 0x7FFFFFFFu - size)
        return false;
    if (size + extra > bytes_.capacity())
        bytes_.grow(size + extra);
    return size + extra <= bytes_.capacity();
}

bool BlockBuffer::assign(const void* data, u32 size) {
    if (!bytes_.resize(size))
        return false;
    if (size > 0)
        std::memcpy(bytes_.data(), data, size);
    // The old links pointed into the replaced bytes.
    free_head_ = -1;
    return true;
}

} // namespace korvalin
