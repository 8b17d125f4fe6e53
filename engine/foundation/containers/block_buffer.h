// BlockBuffer: variable-size blocks inside one growable byte array, handed out by byte offset,
// with a free list of blocks of exact sizes.
//
// Owns its bytes, on the Allocator it was built with; new bytes are zero. Offsets stay valid when
// the array grows, pointers into it do not: users keep offsets across allocations. A free block
// holds its size and the offset of the next free block (-1 at the end) in its first two words,
// so a block is at least 8 bytes. No lock. Failure: allocate returns no_block when the allocator
// has no memory, and nothing changes.
#pragma once

#include "foundation/containers/array.h"

namespace korvalin {

class BlockBuffer {
public:
    static constexpr u32 no_block = 0xFFFFFFFF;

    explicit BlockBuffer(Allocator& allocator) : bytes_(allocator) {}

    // A free block of exactly n bytes when there is one (blocks are never split or merged), else
    // n new bytes at the end.
    u32 allocate(u32 n);
    // Puts the n-byte block at offset on the free list.
    void free(u32 offset, u32 n);
    // Makes sure the next allocations of up to extra bytes in all cannot fail.
    bool reserve(u32 extra);
    // Replaces the bytes with a copy of size bytes of data and empties the free list; false,
    // with nothing changed, when the copy cannot be had.
    bool assign(const void* data, u32 size);

    i32 free_head() const { return free_head_; }
    u8* data() { return bytes_.data(); }
    const u8* data() const { return bytes_.data(); }
    u32 size() const { return bytes_.size(); }

    i32 read_word(u32 offset) const;
    void write_word(u32 offset, i32 value);

private:
    PodArray<u8> bytes_;
    i32 free_head_ = -1;
};

} // namespace korvalin
