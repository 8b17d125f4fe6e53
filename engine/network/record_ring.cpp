/*
 * Stores variable-length records back to back in one byte block and frees them from the front.
 * push asks fits first, then writes the header at the write position, moving to the start when the
 * tail is too short. pop_front, first and next follow the same positions and jump at the wrap
 * mark. kill sets a bit in the stored length, so code that steps over a record must mask that bit
 * out.
 */
#include "network/record_ring.h"

#include "foundation/memory/allocator.h"

#include <algorithm>
#include <cstring>

namespace korvalin {

namespace {

u32 load_u32(const u8* at) {
    // Record lengths are not rounded up, so a header can start at an odd address; memcpy reads it
    // without needing alignment.
    u32 value;
    std::memcpy(&value, at, 4);
    return value;
}

void store_u32(u8* at, u32 value) {
    std::memcpy(at, &value, 4);
}

} // namespace

bool RecordRing::init(Allocator& allocator, u32 capacity) {
    allocator_ = &allocator;
    // A capacity of 0 still asks for one byte, so a null pointer means a failed allocation and
    // nothing else.
    data_ = static_cast<u8*>(allocator.allocate(capacity ? capacity : 1, 4).pointer);
    capacity_ = data_ ? capacity : 0;
    read_ = write_ = used_ = wrap_ = 0;
    wrapped_ = false;
    return data_ != nullptr;
}

void RecordRing::destroy() {
    if (allocator_ && data_)
        allocator_->deallocate(data_);
    data_ = nullptr;
    capacity_ = read_ = write_ = used_ = wrap_ = 0;
    wrapped_ = false;
}

bool RecordRing::fits(u32 length) const {
    // The sum is taken in 64 bits because a length near the u32 maximum would wrap to a small
    // number and seem to fit.
    u64 need = u64(length) + header_size;
    if (used_ == 0)
        return need <= capacity_;
    // The comparison with read_ is strict because a wrapped ring must keep write_ below read_.
    // With capacity 100, read_ 40 and write_ 90, a length of 31 needs 39 bytes and goes to the
    // start; 32 needs 40 and is refused.
    if (!wrapped_)
        return write_ + need <= capacity_ || need < read_;
    // The free bytes lie between the write and the read position.
    return write_ + need < read_;
}

u32 RecordRing::largest_fit() const {
    i64 room;
    if (used_ == 0)
        room = capacity_;
    else if (!wrapped_)
        room = std::max<i64>(i64(capacity_) - write_, i64(read_) - 1);
    else
        room = i64(read_) - write_ - 1;
    return room > header_size ? u32(room - header_size) : 0;
}

u8* RecordRing::push(u32 key, u32 length) {
    if (!fits(length))
        return nullptr;
    u32 need = length + header_size;
    // Resetting the positions of an empty ring makes the whole capacity one contiguous run, which
    // fits has already assumed.
    if (used_ == 0) {
        read_ = write_ = 0;
        wrapped_ = false;
    }
    if (!wrapped_ && write_ + need > capacity_) {
        wrap_ = write_;
        write_ = 0;
        wrapped_ = true;
    }
    u8* at = data_ + write_;
    store_u32(at, key);
    store_u32(at + 4, length);
    write_ += need;
    used_ += need;
    return at + header_size;
}

bool RecordRing::push(u32 key, const u8* bytes, u32 length) {
    u8* destination = push(key, length);
    if (!destination)
        return false;
    if (length)
        std::memcpy(destination, bytes, length);
    return true;
}

RecordRing::Record RecordRing::at(u32 position) const {
    const u8* header = data_ + position;
    return {load_u32(header), load_u32(header + 4), data_ + position + header_size, position};
}

void RecordRing::pop_front() {
    Record record = at(read_);
    u32 size = (record.length & ~dead_bit) + header_size;
    read_ += size;
    used_ -= size;
    if (used_ == 0) {
        read_ = write_ = 0;
        wrapped_ = false;
    } else if (wrapped_ && read_ == wrap_) {
        // The last record before the mark is gone, so the front is now the one at the start and
        // the mark no longer counts.
        read_ = 0;
        wrapped_ = false;
    }
}

bool RecordRing::first(Record& record) const {
    if (used_ == 0)
        return false;
    record = at(read_);
    return true;
}

bool RecordRing::next(Record& record) const {
    // The step uses the record's own position and length but the ring's current wrap state, so the
    // record must still be in the ring. Dead records are returned too.
    u32 position = record.position + (record.length & ~dead_bit) + header_size;
    if (wrapped_ && position == wrap_)
        position = 0;
    if (position == write_)
        return false;
    record = at(position);
    return true;
}

void RecordRing::kill(const Record& record) {
    store_u32(data_ + record.position + 4, record.length | dead_bit);
    free_dead_front();
}

void RecordRing::free_dead_front() {
    // A dead record behind a live one keeps its bytes in used_: killing B in A, B, C frees
    // nothing, and killing A later frees both.
    while (used_ != 0 && (at(read_).length & dead_bit))
        pop_front();
}

bool RecordRing::verify() const {
    if (read_ > capacity_ || write_ > capacity_ || wrap_ > capacity_ || used_ > capacity_)
        return false;
    if (used_ == 0)
        return !wrapped_;
    // Wrapped, the records run from the read position to the mark, then from the start up to the
    // write position; unwrapped, from the read to the write position.
    if (wrapped_ ? !(write_ < read_ && read_ <= wrap_) : write_ <= read_)
        return false;
    u32 walked = 0;
    u32 position = read_;
    while (walked < used_) {
        if (wrapped_ && position == wrap_)
            position = 0;
        // The header is checked against the capacity before it is read, so a damaged length cannot
        // lead the walk outside the block.
        if (u64(position) + header_size > capacity_)
            return false;
        u32 size = (load_u32(data_ + position + 4) & ~dead_bit) + header_size;
        if (u64(position) + size > capacity_)
            return false;
        walked += size;
        position += size;
    }
    return walked == used_ && position == write_;
}

} // namespace korvalin
