// BitStream: the cursor through which network packets and messages are written and read, over a
// byte buffer of fixed size that the caller owns.
//
// Bits fill each byte from the least significant bit up and a value goes least significant bit
// first; multi-byte values written by the byte operations are big-endian. Byte operations are
// used at byte boundaries only: a writer flushes its pending bits first, a reader aligns.
//
// Ownership: the stream borrows the buffer and allocates nothing; it lives on the stack of whoever
// builds or parses a packet. Threads: one thread at a time. Failure: nothing fails loudly. An
// operation that would run past the end sets a sticky overflow flag and is dropped whole (a write)
// or gives an unspecified value (a read); later writes are dropped too, so the bytes before the
// first failure stay intact. Callers test overflowed() once after a group of operations and treat
// a set flag on a read as a malformed packet.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class BitStream {
public:
    void init(void* buffer, u32 size);

    // Writes the low count bits of value, count 1 to 32. Bits of value above count are not masked
    // and may show in the spare high bits of the last byte: callers pass values that fit.
    void write_bits(u32 value, u32 count) {
        while (count > 0) {
            u32 used = bit_count_;
            u32 n = count < 8 - used ? count : 8 - used;
            if (used == 0) {
                pending_ = u8(value);
            } else {
                u8 mask = u8(0xFFu << used);
                pending_ = u8(((value << used) & mask) | (pending_ & ~mask));
            }
            bit_count_ += n;
            value >>= n;
            count -= n;
            if (bit_count_ == 8) {
                store_pending();
                bit_count_ = 0;
            }
        }
    }
    // Stores the pending bits as one byte (subject to overflow). Before any byte operation and
    // before bytes_used.
    void flush() {
        if (bit_count_ == 0)
            return;
        store_pending();
        bit_count_ = 0;
    }
    // count 1 to 32. After an overflow the last loaded byte is read again.
    u32 read_bits(u32 count) {
        u32 result = 0;
        u32 got = 0;
        while (got < count) {
            if (bit_count_ == 0) {
                if (bytes_left() < 1)
                    overflow_ = 1;
                if (!overflow_)
                    pending_ = *cursor_++;
                bit_count_ = 8;
            }
            u32 n = count - got < bit_count_ ? count - got : bit_count_;
            u32 bits = (u32(pending_) >> (8 - bit_count_)) & ((1u << n) - 1);
            result += bits << got;
            bit_count_ -= n;
            got += n;
        }
        return result;
    }
    // Drops the unread bits of the loaded byte; byte reads continue after it.
    void align() { bit_count_ = 0; }

    // Variable length: groups of 7 value bits, each behind a continuation bit, for a value of at
    // most width bits; the last group holds what is left of the width (8 bits below 128, at most
    // 37 bits for a width of 32).
    void write_varint(u32 value, u32 width);
    // A continuation bit where the width leaves no further group marks the stream overflowed.
    u32 read_varint(u32 width);

    void write_u8(u8 value);
    void write_u16(u16 value);
    void write_bytes(const void* bytes, u32 n);
    u8 read_u8();
    u16 read_u16();
    // On overflow the destination is zeroed.
    void read_bytes(void* destination, u32 n);
    // Skipping past the end sets overflow and leaves the cursor at the end.
    void skip(u32 n);

    u32 bytes_used() const { return u32(cursor_ - start_); }
    u32 bytes_left() const { return u32(start_ + size_ - cursor_); }
    bool overflowed() const { return overflow_ != 0; }

private:
    void store_pending() {
        if (bytes_left() < 1)
            overflow_ = 1;
        if (!overflow_)
            *cursor_++ = pending_;
    }
    // Whether n bytes are left; overflow is set when they are not.
    bool room_for(u32 n) {
        bool room = bytes_left() >= n;
        if (!room)
            overflow_ = 1;
        return room;
    }

    u8* start_ = nullptr;
    u8* cursor_ = nullptr;
    u32 size_ = 0;
    u32 overflow_ = 0;
    u32 bit_count_ = 0;
    u8 pending_ = 0;
};

} // namespace korvalin
