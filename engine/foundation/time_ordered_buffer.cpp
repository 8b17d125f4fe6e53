/*
 * Stores variable-sized byte records sorted by time, with a record table and a byte area that run
 * in the same order without gaps. An insert first frees old records through release_until if
 * either array is full, then finds its slot by binary search and shifts the later records and
 * bytes up. Since the bytes are contiguous, the end of record k is also the total size of records
 * 0 to k, and used_ is the end of the last one.
 */
#include "foundation/time_ordered_buffer.h"

#include <cstring>

namespace korvalin {

TimeOrderedBuffer::TimeOrderedBuffer(Allocator& allocator, u32 capacity, u32 max_records,
                                     bool after_equal)
    : allocator_(&allocator), max_records_(max_records), capacity_(capacity),
      after_equal_(after_equal) {
    records_ = static_cast<Record*>(
        max_records ? allocator.allocate(u64(max_records) * sizeof(Record), 4).pointer : nullptr);
    data_ = static_cast<u8*>(capacity ? allocator.allocate(capacity, 4).pointer : nullptr);
    // A failed allocation becomes a limit of zero, so insert's room check keeps it from writing
    // through the null pointer.
    if (!records_)
        max_records_ = 0;
    if (!data_)
        capacity_ = 0;
}

TimeOrderedBuffer::~TimeOrderedBuffer() {
    allocator_->deallocate(records_);
    allocator_->deallocate(data_);
}

bool TimeOrderedBuffer::release_until(u32 size, f32 time, ReleaseCallback callback, void* context) {
    // Tries dropping records 0 to k for growing k. With capacity 100, three records of 30 and size
    // 50, k = 0 gives 90 + 50 - 30 = 110, too much; k = 1 gives 80, so two go. Success drops at
    // least one record, which also frees a table slot when only the table was full.
    for (u32 k = 0; k < count_ && records_[k].time <= time; ++k) {
        u32 dropped = records_[k].offset + records_[k].size;
        if (u64(used_) + size - dropped > capacity_)
            continue;
        // Runs before anything moves, so the bytes passed are intact, but the memmove below may
        // overwrite them once the callbacks return.
        if (callback)
            for (u32 i = 0; i <= k; ++i)
                callback(context, records_[i].user, data_ + records_[i].offset, records_[i].size);
        if (used_ > dropped)
            std::memmove(data_, data_ + dropped, used_ - dropped);
        if (count_ > k + 1)
            std::memmove(records_, records_ + k + 1, (count_ - k - 1) * sizeof(Record));
        count_ -= k + 1;
        used_ -= dropped;
        for (u32 i = 0; i < count_; ++i)
            records_[i].offset -= dropped;
        return true;
    }
    return false;
}

bool TimeOrderedBuffer::insert(const void* bytes, u32 size, f32 time, void* user) {
    if (count_ >= max_records_ || u64(used_) + size > capacity_) {
        if (!release_until(size, time))
            return false;
    }
    // Searched after the release, which shifts indexes. For times 1, 2, 2, 3 and a new 2, the slot
    // is 3 with after_equal_ and 1 without.
    u32 low = 0, high = count_;
    while (low < high) {
        u32 middle = (low + high) / 2;
        bool before = after_equal_ ? records_[middle].time <= time : records_[middle].time < time;
        if (before)
            low = middle + 1;
        else
            high = middle;
    }
    u32 index = low;
    u32 offset = used_;
    if (index < count_) {
        // The new record takes over the displaced record's offset, and everything from there on
        // moves up by size.
        offset = records_[index].offset;
        if (size > 0)
            std::memmove(data_ + offset + size, data_ + offset, used_ - offset);
        for (u32 i = index; i < count_; ++i)
            records_[i].offset += size;
        std::memmove(records_ + index + 1, records_ + index, (count_ - index) * sizeof(Record));
    }
    if (size > 0)
        std::memcpy(data_ + offset, bytes, size);
    records_[index] = Record{time, offset, size, user};
    used_ += size;
    ++count_;
    return true;
}

bool TimeOrderedBuffer::back(const u8** bytes, u32* size, void** user, f32* time) const {
    if (count_ == 0)
        return false;
    const Record& last = records_[count_ - 1];
    if (bytes)
        *bytes = data_ + last.offset;
    if (size)
        *size = last.size;
    if (user)
        *user = last.user;
    if (time)
        *time = last.time;
    return true;
}

void TimeOrderedBuffer::pop_back() {
    if (count_ == 0)
        return;
    --count_;
    // count_ is already lowered, so it indexes the removed record, whose bytes are the last ones
    // in use.
    used_ -= records_[count_].size;
}

} // namespace korvalin
