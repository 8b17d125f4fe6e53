/*
 * Turns a stream of separately compressed blocks back into plain bytes, which callers take from a
 * 32 KB buffer. The constructor reads the total, bounds the block count and loads two slots; fill
 * copies from the current slot, and whenever a slot is used up load_block refills it and reading
 * moves to the other. Once blocks_loaded_ equals block_count_ no further block is read, and a slot
 * that is not done stops fill.
 */
#include "resource/compressed_input_stream.h"

#include "foundation/fatal_error.h"
#include "foundation/log.h"
#include "resource/crash_report.h"

#include <cstdio>
#include <cstring>

namespace korvalin {

namespace {

// The smallest a block can take in the source: its size word and one byte.
constexpr u64 smallest_stored_block = 5;

// The cast loses nothing as long as one argument fits in 32 bits, which a block size or the
// buffer's room gives at each call.
u32 smaller(u64 a, u64 b) {
    return u32(a < b ? a : b);
}

} // namespace

CompressedInputStream::CompressedInputStream(const InputArchive& source, Allocator& allocator,
                                             const char* name, CorruptBlock on_corrupt)
    : source_(source), allocator_(allocator), on_corrupt_(on_corrupt), inflater_(allocator) {
    std::snprintf(name_, sizeof name_, "%s", name ? name : "");
    buffer_ = static_cast<u8*>(allocator.allocate(buffer_size, 4).pointer);
    start = cursor = buffer_;
    u64 total = source_.read_value<u64>();
    source_position_.store(source_.base + source_.position, std::memory_order_relaxed);
    if (!buffer_ || !inflater_.valid() || source_.failed()) {
        error = true;
        return;
    }
    // Rounded up without adding first, so a total near the top of u64 cannot wrap: 200000 bytes
    // give 3 whole blocks and a rest, so 4.
    u64 blocks = total / compressed_block_size + (total % compressed_block_size != 0);
    if (blocks > source_.bytes_left() / smallest_stored_block) {
        log_info("resource", "%s: a compressed stream of %llu bytes cannot fit in %llu bytes",
                 name_, (unsigned long long)total, (unsigned long long)source_.bytes_left());
        error = true;
        return;
    }
    size = total;
    block_count_ = blocks;
    load_block(0);
    load_block(1);
}

CompressedInputStream::~CompressedInputStream() {
    allocator_.deallocate(buffer_);
}

void CompressedInputStream::corrupt_block(u32 slot, u32 stored_size, i32 result) {
    if (on_corrupt_ == CorruptBlock::fail) {
        log_info("resource", "%s: corrupt block %llu, size %u, error %d", name_,
                 (unsigned long long)blocks_loaded_, stored_size, result);
        return;
    }
    char message[2048];
    std::snprintf(message, sizeof message,
                  "Corrupt game data in block: %d, size: %d.\nError: %d.\nTry reinstalling the "
                  "game.\nFile: %s",
                  i32(slot), i32(stored_size), result, name_);
    crash_report_write(message);
    show_fatal_error("%s", message);
}

void CompressedInputStream::load_block(u32 slot) {
    if (blocks_loaded_ == block_count_)
        return;
    u32 stored_size = source_.read_u32();
    // The size is tested before its bytes are read: they must fit the slot. decompress refuses
    // the same sizes.
    if (stored_size != 0 && stored_size <= compressed_block_size)
        source_.read(inflater_.input(slot), stored_size);
    source_position_.store(source_.base + source_.position, std::memory_order_relaxed);
    if (source_.failed())
        return;
    // With a total of 200000 the fourth block starts at 196608 and needs only 3392 bytes; the ones
    // before it need all 65536.
    u64 first = blocks_loaded_ * compressed_block_size;
    i32 result =
        inflater_.decompress(slot, stored_size, smaller(size - first, compressed_block_size));
    if (result != 0) {
        corrupt_block(slot, stored_size, result);
        // Nothing after a damaged block is trusted.
        block_count_ = blocks_loaded_;
        return;
    }
    ++blocks_loaded_;
}

u32 CompressedInputStream::fill(u32 minimum) {
    (void)minimum;
    if (!buffer_)
        return 0;
    u32 kept = available();
    std::memmove(buffer_, cursor, kept);
    // Taken while cursor still marks the reading place, since tell() follows it; the kept bytes
    // now at the front belong to this position.
    position = tell();
    start = cursor = buffer_;
    buffered = kept;

    u64 remaining = size - (position + kept);
    u32 room = buffer_size - kept;
    while (remaining > 0 && room > 0) {
        if (inflater_.state(slot_) != BlockState::done) {
            // The block that should follow is missing or damaged.
            error = true;
            break;
        }
        u32 n = smaller(smaller(compressed_block_size - slot_offset_, remaining), room);
        std::memcpy(buffer_ + buffered, inflater_.output(slot_) + slot_offset_, n);
        slot_offset_ += n;
        buffered += n;
        remaining -= n;
        room -= n;
        if (slot_offset_ == compressed_block_size) {
            // The spent slot takes the block after the one waiting in the other slot, so the slots
            // alternate: blocks 0, 2, 4 in slot 0 and 1, 3, 5 in slot 1.
            inflater_.clear(slot_);
            load_block(slot_);
            slot_ ^= 1;
            slot_offset_ = 0;
        }
    }
    return available();
}

void CompressedInputStream::seek(u64 offset) {
    while (tell() < offset) {
        if (available() == 0 && fill(1) == 0)
            return;
        // Skipped bytes are still inflated, a buffer at a time: from 0 to 100000 takes three full
        // buffers of 32768 and then 1696 bytes.
        u64 step = offset - tell();
        cursor += step < available() ? step : available();
    }
}

} // namespace korvalin
