/*
 * Holds the slower and composite operations of the bit stream: bit access close to the end of the
 * buffer, variable-length integers, byte access and quantised values. Varints and quantised values
 * go through write_bits and read_bits, while byte operations work at the cursor and ignore pending
 * bits. A writer uses bit_count_ for the bits filled in the pending byte, a reader for the bits
 * not yet taken from it, so one stream cannot switch direction without init.
 */
#include "network/bit_stream.h"

#include "foundation/math/matrix.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace korvalin {

namespace quantize {

// The inverse of quaternion_steps. The largest component comes out non-negative because the
// encoder flipped the signs to make it so.
void quaternion_value(u32 largest, const u32 steps_in[3], u32 width, f32 components[4]) {
    f32 steps = steps_of(width);
    f32 sum = 0.0f;
    for (u32 k = 0; k < 3; ++k) {
        f32 c = f32(steps_in[k]) / steps * quaternion_span - quaternion_bound;
        components[smallest_three[largest][k]] = c;
        sum += c * c;
    }
    // Rounded or hostile steps can exceed unit length: three components of 0.72 sum to 1.5552,
    // which leaves a negative rest that is clamped to 0. A NaN passes both comparisons and is
    // caught after the root.
    f32 rest = 1.0f - sum;
    rest = rest < 0.0f ? 0.0f : rest > 1.0f ? 1.0f : rest;
    f32 root = std::sqrt(rest);
    components[largest] = std::isnan(root) ? 0.0f : root;
}

} // namespace quantize

using namespace quantize;

void BitStream::init(void* buffer, u32 size) {
    start_ = static_cast<u8*>(buffer);
    cursor_ = start_;
    size_ = size;
    overflow_ = 0;
    bit_count_ = 0;
    pending_ = 0;
}

// Works up to the next byte boundary each round. With 5 bits pending and 6 to write, 3 complete
// the byte and 3 start the next. After an overflow the bits are still counted but no longer
// stored.
void BitStream::write_bits_near_end(u32 value, u32 count) {
    while (count > 0) {
        u32 used = bit_count_;
        u32 n = count < 8 - used ? count : 8 - used;
        if (used == 0) {
            pending_ = u8(value);
        } else {
            // Selects the bits from used upward, so the earlier pending bits survive: 0xF8 with 3
            // bits used.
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

u32 BitStream::read_bits_near_end(u32 count) {
    u32 result = 0;
    u32 got = 0;
    while (got < count) {
        if (bit_count_ == 0) {
            if (bytes_left() < 1)
                overflow_ = 1;
            if (!overflow_)
                pending_ = *cursor_++;
            // Set even when nothing was loaded, so that the loop ends after an overflow too.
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

void BitStream::write_varint(u32 value, u32 width) {
    bool more;
    do {
        // For 300 with a width of 16 the first group is 1 and 44, the second 0 and 2: 16 bits in
        // all.
        more = value >= 128 && width >= 8;
        write_bits(more ? 1 : 0, 1);
        if (width > 0)
            write_bits(value & 127, width < 7 ? width : 7);
        width = width > 7 ? width - 7 : 0;
        value /= 128;
    } while (more);
}

u32 BitStream::read_varint(u32 width) {
    u32 result = 0;
    u32 shift = 0;
    bool more;
    do {
        more = read_bits(1) != 0;
        u32 left = width > shift ? width - shift : 0;
        // Mirrors the writer's group sizes: a width of 32 gives groups of 7, 7, 7, 7 and 4 bits.
        u32 n = left < 8 ? left : 7;
        if (n > 0)
            result |= read_bits(n) << shift;
        // A writer never continues past the last group of the width; such bits are garbage, and
        // following them would shift past the value's 32 bits.
        if (more && left < 8) {
            overflow_ = 1;
            break;
        }
        shift += 7;
    } while (more);
    return result;
}

void BitStream::write_u8(u8 value) {
    write_bytes(&value, 1);
}

void BitStream::write_u16(u16 value) {
    u8 bytes[2] = {u8(value >> 8), u8(value)};
    write_bytes(bytes, 2);
}

void BitStream::write_bytes(const void* bytes, u32 n) {
    // Testing the flag as well as the room drops a short write that would fit after an earlier,
    // longer one failed.
    room_for(n);
    if (overflow_ || n == 0)
        return;
    std::memcpy(cursor_, bytes, n);
    cursor_ += n;
}

u8 BitStream::read_u8() {
    u8 value = 0;
    read_bytes(&value, 1);
    return value;
}

u16 BitStream::read_u16() {
    u8 bytes[2] = {};
    read_bytes(bytes, 2);
    return u16(bytes[0] << 8 | bytes[1]);
}

void BitStream::read_bytes(void* destination, u32 n) {
    if (!room_for(n)) {
        std::memset(destination, 0, n);
        return;
    }
    if (n == 0)
        return;
    std::memcpy(destination, cursor_, n);
    cursor_ += n;
}

void BitStream::write_quantized_float(f32 v, f32 min, f32 max, u32 bits) {
    // In [0, 1] with 8 bits, 0.5 becomes step 128 and reads back as 128 / 255, about 0.502.
    write_bits(float_step(v, min, max, max - min, steps_of(bits), bits), bits);
}

f32 BitStream::read_quantized_float(f32 min, f32 max, u32 bits) {
    return float_value(read_bits(bits), min, max - min, steps_of(bits));
}

void BitStream::write_quaternion(const Quaternion& q, u32 bits) {
    // Any remainder of the division goes unused: 30 bits give a width of 9, and 29 bits are
    // written. The reader must be given the same bits.
    u32 width = (bits - 2) / 3;
    const f32 components[4] = {q.x, q.y, q.z, q.w};
    QuaternionSteps steps = quaternion_steps(components, width);
    write_bits(steps.largest, 2);
    for (u32 step : steps.steps)
        write_bits(step, width);
}

Quaternion BitStream::read_quaternion(u32 bits) {
    u32 largest = read_bits(2);
    u32 width = (bits - 2) / 3;
    u32 steps[3];
    for (u32& step : steps)
        step = read_bits(width);
    f32 c[4];
    quaternion_value(largest, steps, width, c);
    return {c[0], c[1], c[2], c[3]};
}

void BitStream::skip(u32 n) {
    if (!room_for(n)) {
        cursor_ = start_ + size_;
        return;
    }
    cursor_ += n;
}

} // namespace korvalin
