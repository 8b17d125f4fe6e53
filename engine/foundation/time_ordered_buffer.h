// TimeOrderedBuffer: a bounded set of byte records, each tagged with a time, kept in ascending
// order of time with their bytes packed in one fixed byte area in the same order. Records go in
// by time, come out from the back (the newest), and the oldest are dropped when room is needed.
//
// Owns both of its arrays, on the Allocator it was built with. No lock: one thread at a time.
// Failure: an insert that finds no room, even after dropping every record no newer than its own,
// returns false and changes nothing; when the arrays could not be allocated the buffer holds
// nothing and every insert fails.
#pragma once

#include "foundation/memory/allocator.h"

namespace korvalin {

class TimeOrderedBuffer {
public:
    // Called for each record dropped to make room, oldest first.
    using ReleaseCallback = void (*)(void* context, void* user, const u8* bytes, u32 size);

    // after_equal: a record goes after those with an equal time (true) or before them (false).
    TimeOrderedBuffer(Allocator& allocator, u32 capacity, u32 max_records, bool after_equal);
    ~TimeOrderedBuffer();
    TimeOrderedBuffer(const TimeOrderedBuffer&) = delete;
    TimeOrderedBuffer& operator=(const TimeOrderedBuffer&) = delete;

    // Adds a copy of the bytes with its time and a word of the caller's. When the records or the
    // bytes are full, the oldest records with a time of at most time are dropped, just enough
    // to make room; false when that is not enough.
    bool insert(const void* bytes, u32 size, f32 time, void* user = nullptr);
    // Drops records from the front, only records with a time of at most time, until size more
    // bytes fit; false (nothing dropped) when they cannot.
    bool release_until(u32 size, f32 time, ReleaseCallback callback = nullptr,
                       void* context = nullptr);
    // The last record (the highest time); false when the buffer is empty. Out pointers may be
    // null; bytes stay valid until the next insert, release or pop.
    bool back(const u8** bytes, u32* size, void** user = nullptr, f32* time = nullptr) const;
    // Removes the last record; nothing when empty.
    void pop_back();

    u32 count() const { return count_; }
    u32 used() const { return used_; }
    // The bytes of record i (0 is the oldest).
    const u8* record_bytes(u32 i) const { return data_ + records_[i].offset; }
    u32 record_size(u32 i) const { return records_[i].size; }
    f32 record_time(u32 i) const { return records_[i].time; }

private:
    struct Record {
        f32 time;
        u32 offset;
        u32 size;
        void* user;
    };

    Allocator* allocator_;
    u32 count_ = 0;
    u32 max_records_;
    Record* records_;
    u32 used_ = 0;
    u32 capacity_;
    u8* data_;
    bool after_equal_;
};

} // namespace korvalin
