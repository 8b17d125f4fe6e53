#include "network/bit_stream.h"

#include "foundation/math/matrix.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

// The range every non-largest component of a unit quaternion lies in (at most 0.7071 in
// magnitude), and its reciprocal; single-precision constants, so that every peer rounds alike.
constexpr f32 quaternion_bound = 0.72f;
constexpr f32 quaternion_scale = 0.6944444f;
constexpr f32 quaternion_span = 1.44f;

f32 steps_of(u32 bits) {
    return f32((u64(1) << bits) - 1);
}

// q + 0.5 truncated toward zero, kept inside the bits' steps: rounding of the float steps can
// lift q to 2^bits, and truncating a float past the integer range is undefined.
u32 quantized(f32 q, u32 bits) {
    u64 last = (u64(1) << bits) - 1;
    if (!(q > 0.0f))
        return 0;
    if (q >= f32(last))
        return u32(last);
    return u32(q);
}

// The three components besides the largest, in order. Picking them from a table rather than
// skipping the largest in a loop keeps the branches independent of the data: the largest
// component of rotations in play is random.
constexpr u8 smallest_three[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};

} // namespace

void BitStream::init(void* buffer, u32 size) {
    start_ = static_cast<u8*>(buffer);
    cursor_ = start_;
    size_ = size;
    overflow_ = 0;
    bit_count_ = 0;
    pending_ = 0;
}

void BitStream::write_bits_near_end(u32 value, u32 count) {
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

u32 BitStream::read_bits_near_end(u32 count) {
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

void BitStream::write_varint(u32 value, u32 width) {
    bool more;
    do {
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
    if (!(v >= min))
        v = min;
    if (v > max)
        v = max;
    write_bits(quantized((v - min) / (max - min) * steps_of(bits) + 0.5f, bits), bits);
}

f32 BitStream::read_quantized_float(f32 min, f32 max, u32 bits) {
    return f32(read_bits(bits)) / steps_of(bits) * (max - min) + min;
}

void BitStream::write_quaternion(const Quaternion& q, u32 bits) {
    const f32 components[4] = {q.x, q.y, q.z, q.w};
    // Ties keep the earlier component.
    u32 largest = 0;
    f32 largest_square = components[0] * components[0];
    for (u32 i = 1; i < 4; ++i) {
        f32 square = components[i] * components[i];
        bool larger = square > largest_square;
        largest = larger ? i : largest;
        largest_square = larger ? square : largest_square;
    }
    write_bits(largest, 2);
    u32 width = (bits - 2) / 3;
    f32 steps = steps_of(width);
    // Negation flips the sign bit alone; a flag-made mask keeps the random sign off the branches.
    u32 negate = u32(components[largest] < 0.0f) << 31;
    for (u32 k = 0; k < 3; ++k) {
        f32 c = std::bit_cast<f32>(std::bit_cast<u32>(components[smallest_three[largest][k]]) ^
                                   negate);
        if (std::isnan(c))
            c = 0.0f;
        c = c < -quaternion_bound ? -quaternion_bound : c > quaternion_bound ? quaternion_bound : c;
        write_bits(quantized((c + quaternion_bound) * quaternion_scale * steps + 0.5f, width),
                   width);
    }
}

Quaternion BitStream::read_quaternion(u32 bits) {
    u32 largest = read_bits(2);
    u32 width = (bits - 2) / 3;
    f32 steps = steps_of(width);
    f32 components[4];
    f32 sum = 0.0f;
    for (u32 k = 0; k < 3; ++k) {
        f32 c = f32(read_bits(width)) / steps * quaternion_span - quaternion_bound;
        components[smallest_three[largest][k]] = c;
        sum += c * c;
    }
    f32 rest = 1.0f - sum;
    rest = rest < 0.0f ? 0.0f : rest > 1.0f ? 1.0f : rest;
    f32 root = std::sqrt(rest);
    components[largest] = std::isnan(root) ? 0.0f : root;
    return {components[0], components[1], components[2], components[3]};
}

void BitStream::skip(u32 n) {
    if (!room_for(n)) {
        cursor_ = start_ + size_;
        return;
    }
    cursor_ += n;
}

} // namespace korvalin
