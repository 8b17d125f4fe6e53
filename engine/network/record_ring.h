// RecordRing: a byte ring of fixed capacity holding records of {u32 key, u32 length, bytes}, in
// the order they were pushed. A record never straddles the end of the ring: when it does not fit
// before the end it goes to the start, and the end of the data is marked there. The connection's
// message queue, resend store and receive store are rings of this kind; a record may be marked
// dead in place (the receive store takes records out of its middle) and is freed when it reaches
// the front.
//
// Ownership: the ring owns its bytes, allocated once at init from the allocator it is given and
// freed by destroy. Threads: one thread at a time (each endpoint's rings are touched by the task
// or thread that works on that endpoint). Failure: init reports no memory; a push that does not
// fit returns null and changes nothing.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class Allocator;

class RecordRing {
public:
    static constexpr u32 header_size = 8;

    struct Record {
        u32 key;
        u32 length;
        u8* bytes;
        u32 position; // of the record's header, for next and kill
    };

    bool init(Allocator& allocator, u32 capacity);
    void destroy();

    // Room for a record of length bytes at the back; its bytes are the caller's to fill.
    u8* push(u32 key, u32 length);
    bool push(u32 key, const u8* bytes, u32 length);
    bool fits(u32 length) const;
    // The longest record a push would take now; 0 also when not even an empty one fits.
    u32 largest_fit() const;

    bool empty() const { return used_ == 0; }
    u32 used() const { return used_; }
    u32 capacity() const { return capacity_; }
    u32 free_bytes() const { return capacity_ - used_; }

    // The front record; the ring must not be empty.
    Record front() const { return at(read_); }
    void pop_front();
    // Walks the records from the front: first, then next until it returns false.
    bool first(Record& record) const;
    bool next(Record& record) const;
    // Marks the record dead in place and frees the dead records at the front.
    void kill(const Record& record);
    bool dead(const Record& record) const { return (record.length & dead_bit) != 0; }

    // Whether positions, the wrap mark and the walk of the records agree with the used bytes.
    bool verify() const;

private:
    static constexpr u32 dead_bit = 0x80000000u;
    Record at(u32 position) const;
    void free_dead_front();

    Allocator* allocator_ = nullptr;
    u8* data_ = nullptr;
    u32 capacity_ = 0;
    u32 read_ = 0;
    u32 write_ = 0;
    u32 used_ = 0;
    u32 wrap_ = 0; // while wrapped: where the records before the start of the ring end
    bool wrapped_ = false;
};

} // namespace korvalin
