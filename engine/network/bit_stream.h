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

#include <bit>
#include <cstring>

namespace korvalin {

struct Quaternion;

// The arithmetic of quantised values, shared by the stream's operations and by encoders that
// batch their bits (field_encoding.h): one definition, so both put the same bits on the wire.
namespace quantize {

// The range every non-largest component of a unit quaternion lies in (at most 0.7071 in
// magnitude), and its reciprocal; single-precision constants, so that every peer rounds alike.
constexpr f32 quaternion_bound = 0.72f;
constexpr f32 quaternion_scale = 0.6944444f;
constexpr f32 quaternion_span = 1.44f;

// The three components besides the largest, in order. Picking them from a table rather than
// skipping the largest in a loop keeps the branches independent of the data: the largest
// component of rotations in play is random.
inline constexpr u8 smallest_three[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};

inline f32 steps_of(u32 bits) {
    return f32((u64(1) << bits) - 1);
}

// q + 0.5 truncated toward zero, kept inside the bits' steps: rounding of the float steps can
// lift q to 2^bits, and truncating a float past the integer range is undefined.
inline u32 step(f32 q, u32 bits) {
    u64 last = (u64(1) << bits) - 1;
    if (!(q > 0.0f))
        return 0;
    if (q >= f32(last))
        return u32(last);
    return u32(q);
}

// v clamped to [min, max] (NaN to min) as one of steps even steps over range = max - min.
inline u32 float_step(f32 v, f32 min, f32 max, f32 range, f32 steps, u32 bits) {
    if (!(v >= min))
        v = min;
    if (v > max)
        v = max;
    return step((v - min) / range * steps + 0.5f, bits);
}

inline f32 float_value(u32 step, f32 min, f32 range, f32 steps) {
    return f32(step) / steps * range + min;
}

// The smallest three of q: the largest component's index and the others' steps of width bits.
struct QuaternionSteps {
    u32 largest;
    u32 steps[3];
};
// Of the components x, y, z, w.
inline QuaternionSteps quaternion_steps(const f32 components[4], u32 width) {
    // Ties keep the earlier component.
    u32 largest = 0;
    f32 largest_square = components[0] * components[0];
    for (u32 i = 1; i < 4; ++i) {
        f32 square = components[i] * components[i];
        bool larger = square > largest_square;
        largest = larger ? i : largest;
        largest_square = larger ? square : largest_square;
    }
    QuaternionSteps out;
    out.largest = largest;
    f32 steps = steps_of(width);
    // Negation flips the sign bit alone; a flag-made mask keeps the random sign off the branches.
    u32 negate = u32(components[largest] < 0.0f) << 31;
    for (u32 k = 0; k < 3; ++k) {
        f32 c =
            std::bit_cast<f32>(std::bit_cast<u32>(components[smallest_three[largest][k]]) ^ negate);
        // NaN as 0, then clamped.
        c = c != c ? 0.0f : c;
        c = c < -quaternion_bound ? -quaternion_bound : c > quaternion_bound ? quaternion_bound : c;
        out.steps[k] = step((c + quaternion_bound) * quaternion_scale * steps + 0.5f, width);
    }
    return out;
}
// The components x, y, z, w.
void quaternion_value(u32 largest, const u32 steps[3], u32 width, f32 components[4]);

} // namespace quantize

class BitStream {
public:
    void init(void* buffer, u32 size);

    // Writes the low count bits of value, count 1 to 32. Bits of value above count are not masked
    // and may show in the spare high bits of the last byte: callers pass values that fit.
    void write_bits(u32 value, u32 count) {
        u32 total = bit_count_ + count;
        u32 full = total / 8;
        u64 bits = (u64(pending_) & ((1u << bit_count_) - 1)) | (u64(value) << bit_count_);
        // With 8 bytes of room the completed bytes go out in one store, whatever their number:
        // a loop over them would branch on the bit position, which no predictor follows. The
        // store also writes scratch past the completed bytes; they are still the writer's own.
        if (overflow_ == 0 && bytes_left() >= 8) {
            store_le64(cursor_, bits);
            cursor_ += full;
            pending_ = u8(bits >> (8 * full));
            bit_count_ = total & 7;
            return;
        }
        if (overflow_ || full > bytes_left()) {
            write_bits_near_end(value, count);
            return;
        }
        for (u32 i = 0; i < full; ++i) {
            *cursor_++ = u8(bits);
            bits >>= 8;
        }
        pending_ = u8(bits);
        bit_count_ = total & 7;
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
        u32 have = bit_count_;
        u32 loads = count > have ? (count - have + 7) / 8 : 0;
        // With 8 bytes left the bytes the value needs are taken in one load (as in write_bits).
        if (overflow_ == 0 && bytes_left() >= 8) {
            u64 next = load_le64(cursor_);
            u64 bits = (u64(pending_) >> (8 - have)) | (next << have);
            // The last byte loaded stays pending: the old one when nothing was loaded.
            pending_ = u8(((next << 8) | pending_) >> (8 * loads));
            cursor_ += loads;
            bit_count_ = have + 8 * loads - count;
            return u32(bits & ((u64(1) << count) - 1));
        }
        if (overflow_ || loads > bytes_left())
            return read_bits_near_end(count);
        u64 bits = u64(pending_) >> (8 - have);
        for (u32 i = 0; i < loads; ++i) {
            pending_ = *cursor_++;
            bits |= u64(pending_) << have;
            have += 8;
        }
        bit_count_ = have - count;
        return u32(bits & ((u64(1) << count) - 1));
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

    // Quantised floats: v in [min, max] as one of 2^bits - 1 even steps, bits 1 to 32, in bits
    // bits. A value outside the range (NaN too: it counts as min) is clamped first; the range
    // itself must be finite with min < max.
    void write_quantized_float(f32 v, f32 min, f32 max, u32 bits);
    f32 read_quantized_float(f32 min, f32 max, u32 bits);
    // Smallest three: the index of the largest component in 2 bits, then the other three in
    // (bits - 2) / 3 bits each over [-0.72, 0.72] (clamped, NaN as 0), negated when the largest is
    // negative (q and -q are one rotation); the reader rebuilds the largest from unit length.
    // (bits - 2) / 3 is 1 to 32.
    void write_quaternion(const Quaternion& q, u32 bits);
    Quaternion read_quaternion(u32 bits);

    // Runs of values with the stream's state held in locals, for encoders that know how many bits
    // a run takes: no room test and no store through the stream per value. A run opens only where
    // its bits and 8 bytes of slack for the wide stores and loads are left (false otherwise: the
    // caller goes value by value, overflow rules and all), and is closed before any other
    // operation on the stream. Values must fit their width, as for write_bits.
    // A write run gathers bits in a 64-bit word and stores it when it fills: a put costs an OR, a
    // shift and an add on its chain, and a branch that follows the run's fixed widths. put takes up
    // to 64 bits; take up to 56: a group of values joined (the first in the low bits) costs one
    // step instead of one per value.
    struct WriteRun {
        u8* cursor;
        u64 word;  // the bits not yet stored, from the lowest
        u32 count; // how many: below 64
        void put(u64 value, u32 width) {
            word |= value << count;
            u32 total = count + width;
            if (total >= 64) {
                store_le64(cursor, word);
                cursor += 8;
                total -= 64;
                // The bits of value that did not fit; none when it ended the word exactly.
                word = total ? value >> (width - total) : 0;
            }
            count = total;
        }
    };
    struct ReadRun {
        const u8* at;
        u32 bit; // within *at
        u64 take(u32 width) {
            u64 window = load_le64(at) >> bit;
            u32 total = bit + width;
            at += total / 8;
            bit = total & 7;
            return window & ((u64(1) << width) - 1);
        }
    };
    bool open_write_run(WriteRun& run, u32 bits) {
        if (overflow_ || bytes_left() < (bit_count_ + bits) / 8 + 8)
            return false;
        run = {cursor_, u64(pending_) & ((1u << bit_count_) - 1), bit_count_};
        return true;
    }
    // Closing a run ends it at a byte boundary, as flush() (the writer) or align() (the reader)
    // would after it: object blocks end so, and each close is one store of the stream's state.
    void close_write_run(const WriteRun& run) {
        store_le64(run.cursor, run.word);
        cursor_ = run.cursor + (run.count + 7) / 8;
        bit_count_ = 0;
    }
    bool open_read_run(ReadRun& run, u32 bits) {
        const u8* at = bit_count_ ? cursor_ - 1 : cursor_;
        u32 bit = bit_count_ ? 8 - bit_count_ : 0;
        if (overflow_ || u32(start_ + size_ - at) < (bit + bits) / 8 + 8)
            return false;
        run = {at, bit};
        return true;
    }
    void close_read_run(const ReadRun& run) {
        cursor_ = const_cast<u8*>(run.at) + (run.bit != 0);
        bit_count_ = 0;
    }

    // Whole-byte blocks written or read in place, for encoders of runs of objects: the cursor
    // where the stream stands at a byte boundary and has not overflowed (null otherwise: the
    // caller goes value by value), and the step past n of the bytes_left() the caller filled or
    // took.
    u8* byte_cursor() const { return overflow_ || bit_count_ ? nullptr : cursor_; }
    void advance(u32 n) { cursor_ += n; }

    // Marks the stream overflowed: for readers that find a value the data cannot hold.
    void set_overflow() { overflow_ = 1; }

    u32 bytes_used() const { return u32(cursor_ - start_); }
    u32 bytes_left() const { return u32(start_ + size_ - cursor_); }
    bool overflowed() const { return overflow_ != 0; }

private:
    // Little-endian 8 bytes at any address.
    static void store_le64(u8* at, u64 value) {
        if constexpr (std::endian::native == std::endian::big)
            value = __builtin_bswap64(value);
        std::memcpy(at, &value, 8);
    }
    static u64 load_le64(const u8* at) {
        u64 value;
        std::memcpy(&value, at, 8);
        if constexpr (std::endian::native == std::endian::big)
            value = __builtin_bswap64(value);
        return value;
    }
    // Byte by byte, for operations that may run past the end or follow an overflow.
    void write_bits_near_end(u32 value, u32 count);
    u32 read_bits_near_end(u32 count);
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
