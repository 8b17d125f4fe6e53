#include "network/field_run.h"

#include "foundation/unaligned.h"
#include "network/bit_stream.h"
#include "network/field_encoding.h"
#include "network/field_lanes.h"

#include <bit>
#include <cstring>

namespace korvalin {

namespace {

constexpr u32 most_block_words = 8;
constexpr u32 most_group = 64;
// The u64 slots of a group's joined fields: a type of many fields takes fewer objects at once.
constexpr u32 joined_slots = 512;

// Where each sent field's joined bits sit in a block, found once per run: a block's layout is the
// same for every object of the type.
struct RunLayout {
    u32 fields = 0;
    u32 words = 0; // 64-bit words that cover a block
    u32 bytes = 0; // a block on the wire: its bits up to the next byte
    u32 group = 0; // objects a stage takes at once: a multiple of 4
    const FieldStep* steps[64];
    u8 word[64];
    u8 shift[64];
    u8 width[64];
};

u32 joined_width(const FieldStep& step) {
    switch (step.kind) {
    case field_bool: return 1;
    case field_int:
    case field_float: return step.bits;
    case field_vector3: return 3 * step.bits;
    case field_quaternion: return 2 + 3 * step.bits;
    default: return 0; // STRING: not in object messages
    }
}

bool layout_of(const GameObjectType& object, RunLayout& out) {
    if (!object.packed || object.plan_bits == 0 || object.plan_bits > 64 * most_block_words)
        return false;
    u32 at = 0;
    for (const FieldStep& step : object.plan) {
        u32 width = joined_width(step);
        if (width == 0)
            continue;
        if (width > 64)
            return false;
        u32 n = out.fields++;
        out.steps[n] = &step;
        out.word[n] = u8(at / 64);
        out.shift[n] = u8(at % 64);
        out.width[n] = u8(width);
        at += width;
    }
    out.words = (at + 63) / 64;
    out.bytes = (at + 7) / 8;
    u32 group = joined_slots / out.fields;
    out.group = group < most_group ? group & ~3u : most_group;
    return true;
}

// How many of the objects left go in the next group: as many as the stream holds with the slack
// of the last block's whole words, none where it stands inside a byte or has overflowed.
u32 group_size(const RunLayout& layout, const BitStream& stream, u32 left) {
    u32 reach = 8 * layout.words;
    if (!stream.byte_cursor() || stream.bytes_left() < reach)
        return 0;
    u32 n = (stream.bytes_left() - reach) / layout.bytes + 1;
    n = n < left ? n : left;
    return n < layout.group ? n : layout.group;
}

void store_le64(u8* at, u64 value) {
    if constexpr (std::endian::native == std::endian::big)
        value = __builtin_bswap64(value);
    std::memcpy(at, &value, 8);
}

u64 load_le64(const u8* at) {
    u64 value;
    std::memcpy(&value, at, 8);
    if constexpr (std::endian::native == std::endian::big)
        value = __builtin_bswap64(value);
    return value;
}

#if defined(__SSE2__)

using namespace lanes;

__m128 select(__m128 mask, __m128 a, __m128 b) {
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

__m128 lanes_equal(__m128i a, i32 b) {
    return _mm_castsi128_ps(_mm_cmpeq_epi32(a, _mm_set1_epi32(b)));
}

// a | b << sb | c << sc | d << sd of each lane's steps, as four u64 at out.
void store_joined(u64* out, __m128i a, __m128i b, u32 sb, __m128i c, u32 sc, __m128i d,
                  u32 sd) {
    __m128i zero = _mm_setzero_si128();
    __m128i shift_b = _mm_cvtsi32_si128(i32(sb)), shift_c = _mm_cvtsi32_si128(i32(sc)),
            shift_d = _mm_cvtsi32_si128(i32(sd));
    __m128i low = _mm_or_si128(_mm_unpacklo_epi32(a, zero),
                               _mm_sll_epi64(_mm_unpacklo_epi32(b, zero), shift_b));
    low = _mm_or_si128(low, _mm_sll_epi64(_mm_unpacklo_epi32(c, zero), shift_c));
    low = _mm_or_si128(low, _mm_sll_epi64(_mm_unpacklo_epi32(d, zero), shift_d));
    __m128i high = _mm_or_si128(_mm_unpackhi_epi32(a, zero),
                                _mm_sll_epi64(_mm_unpackhi_epi32(b, zero), shift_b));
    high = _mm_or_si128(high, _mm_sll_epi64(_mm_unpackhi_epi32(c, zero), shift_c));
    high = _mm_or_si128(high, _mm_sll_epi64(_mm_unpackhi_epi32(d, zero), shift_d));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2), high);
}

// Bits shift up of four joined values at at, width bits (at most 30) each, in i32 lanes.
__m128i take_lanes(const u64* at, u32 shift, u32 width) {
    __m128i count = _mm_cvtsi32_si128(i32(shift));
    __m128i mask = _mm_set1_epi64x(i64((u64(1) << width) - 1));
    __m128i low = _mm_and_si128(
        _mm_srl_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), count), mask);
    __m128i high = _mm_and_si128(
        _mm_srl_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 2)), count), mask);
    return _mm_castps_si128(
        _mm_shuffle_ps(_mm_castsi128_ps(low), _mm_castsi128_ps(high), _MM_SHUFFLE(2, 0, 2, 0)));
}

// Four objects' VECTOR3 or QUATERNION at a time, from the storages of objects j to j + 3; past
// the last object the last is read again (its joined values are never packed).
void vector3_group(const FieldStep& step, const u8* const* storages, u32 n, u64* out) {
    u32 last = n - 1, width = step.bits;
    for (u32 j = 0; j < n; j += 4) {
        __m128 v[4];
        for (u32 k = 0; k < 4; ++k)
            v[k] = load_three(storages[j + k < n ? j + k : last] + step.offset);
        _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
        __m128i s[3];
        for (u32 k = 0; k < 3; ++k)
            s[k] = float_step_lanes(v[k], step.min, step.max, step.range, step.steps, width);
        store_joined(out + j, s[0], s[1], width, s[2], 2 * width, _mm_setzero_si128(), 0);
    }
}

void quaternion_group(const FieldStep& step, const u8* const* storages, u32 n, u64* out) {
    using namespace quantize;
    u32 last = n - 1, width = step.bits;
    for (u32 j = 0; j < n; j += 4) {
        __m128 q[4];
        for (u32 k = 0; k < 4; ++k)
            q[k] = _mm_loadu_ps(
                reinterpret_cast<const f32*>(storages[j + k < n ? j + k : last] + step.offset));
        _MM_TRANSPOSE4_PS(q[0], q[1], q[2], q[3]); // q[i]: component i of the four
        // The largest square as the scalar form finds it: a later one only when greater (a NaN
        // square never is), so ties keep the earlier component.
        __m128 most = _mm_mul_ps(q[0], q[0]);
        __m128i largest = _mm_setzero_si128();
        for (i32 i = 1; i < 4; ++i) {
            __m128 square = _mm_mul_ps(q[i], q[i]);
            __m128 greater = _mm_cmpgt_ps(square, most);
            most = select(greater, square, most);
            largest = _mm_castps_si128(
                select(greater, _mm_castsi128_ps(_mm_set1_epi32(i)), _mm_castsi128_ps(largest)));
        }
        __m128 is0 = lanes_equal(largest, 0), is1 = lanes_equal(largest, 1),
               is2 = lanes_equal(largest, 2), is3 = lanes_equal(largest, 3);
        // smallest_three, lane by lane.
        __m128 c[3] = {select(is0, q[1], q[0]), select(_mm_or_ps(is0, is1), q[2], q[1]),
                       select(is3, q[2], q[3])};
        __m128 big = select(is0, q[0], select(is1, q[1], select(is2, q[2], q[3])));
        __m128 negate = _mm_and_ps(_mm_cmplt_ps(big, _mm_setzero_ps()), _mm_set1_ps(-0.0f));
        __m128i s[3];
        for (u32 k = 0; k < 3; ++k) {
            __m128 v = _mm_xor_ps(c[k], negate);
            v = _mm_andnot_ps(_mm_cmpunord_ps(v, v), v);
            v = _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(-quaternion_bound)),
                           _mm_set1_ps(quaternion_bound));
            v = _mm_mul_ps(_mm_add_ps(v, _mm_set1_ps(quaternion_bound)),
                           _mm_set1_ps(quaternion_scale));
            v = _mm_add_ps(_mm_mul_ps(v, _mm_set1_ps(step.steps)), _mm_set1_ps(0.5f));
            s[k] = step_lanes(v, width);
        }
        store_joined(out + j, largest, s[0], 2, s[1], 2 + width, s[2], 2 + 2 * width);
    }
}

// The values of objects j to j + 3 back into their storages, the objects past the last left
// alone.
void vector3_values(const FieldStep& step, const u64* values, u32 n, u8* const* storages) {
    u32 width = step.bits;
    for (u32 j = 0; j < n; j += 4) {
        __m128 v[4];
        for (u32 k = 0; k < 3; ++k)
            v[k] = float_value_lanes(take_lanes(values + j, k * width, width), step.min,
                                     step.range, step.steps);
        v[3] = _mm_setzero_ps();
        _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
        for (u32 k = 0; k < 4 && j + k < n; ++k)
            store_three(storages[j + k] + step.offset, v[k]);
    }
}

void quaternion_values(const FieldStep& step, const u64* values, u32 n, u8* const* storages) {
    using namespace quantize;
    u32 width = step.bits;
    for (u32 j = 0; j < n; j += 4) {
        __m128i largest = take_lanes(values + j, 0, 2);
        __m128 c[3];
        for (u32 k = 0; k < 3; ++k) {
            __m128 v = _mm_div_ps(_mm_cvtepi32_ps(take_lanes(values + j, 2 + k * width, width)),
                                  _mm_set1_ps(step.steps));
            c[k] = _mm_sub_ps(_mm_mul_ps(v, _mm_set1_ps(quaternion_span)),
                              _mm_set1_ps(quaternion_bound));
        }
        // The sum of squares in the scalar form's order, then the largest from unit length.
        __m128 sum = _mm_add_ps(_mm_mul_ps(c[0], c[0]), _mm_mul_ps(c[1], c[1]));
        sum = _mm_add_ps(sum, _mm_mul_ps(c[2], c[2]));
        __m128 rest = _mm_sub_ps(_mm_set1_ps(1.0f), sum);
        rest = _mm_min_ps(_mm_max_ps(rest, _mm_setzero_ps()), _mm_set1_ps(1.0f));
        __m128 root = _mm_sqrt_ps(rest);
        // Component i: the smallest i below the largest, the root at it, the smallest i - 1
        // above it.
        __m128 above1 = _mm_castsi128_ps(_mm_cmpgt_epi32(largest, _mm_set1_epi32(1)));
        __m128 above2 = _mm_castsi128_ps(_mm_cmpgt_epi32(largest, _mm_set1_epi32(2)));
        __m128 q[4] = {
            select(lanes_equal(largest, 0), root, c[0]),
            select(above1, c[1], select(lanes_equal(largest, 1), root, c[0])),
            select(above2, c[2], select(lanes_equal(largest, 2), root, c[1])),
            select(lanes_equal(largest, 3), root, c[2]),
        };
        _MM_TRANSPOSE4_PS(q[0], q[1], q[2], q[3]);
        for (u32 k = 0; k < 4 && j + k < n; ++k)
            _mm_storeu_ps(reinterpret_cast<f32*>(storages[j + k] + step.offset), q[k]);
    }
}

#else

void vector3_group(const FieldStep& step, const u8* const* storages, u32 n, u64* out) {
    for (u32 j = 0; j < n; ++j) {
        const u8* value = storages[j] + step.offset;
        u64 joined = 0;
        for (u32 k = 0; k < 3; ++k)
            joined |= u64(quantize::float_step(load_unaligned<f32>(value + 4 * k), step.min,
                                               step.max, step.range, step.steps, step.bits))
                      << (k * step.bits);
        out[j] = joined;
    }
}

void quaternion_group(const FieldStep& step, const u8* const* storages, u32 n, u64* out) {
    for (u32 j = 0; j < n; ++j) {
        f32 components[4];
        std::memcpy(components, storages[j] + step.offset, sizeof components);
        quantize::QuaternionSteps q = quantize::quaternion_steps(components, step.bits);
        u64 joined = q.largest;
        for (u32 k = 0; k < 3; ++k)
            joined |= u64(q.steps[k]) << (2 + k * step.bits);
        out[j] = joined;
    }
}

void vector3_values(const FieldStep& step, const u64* values, u32 n, u8* const* storages) {
    u64 mask = (u64(1) << step.bits) - 1;
    for (u32 j = 0; j < n; ++j) {
        for (u32 k = 0; k < 3; ++k)
            store_unaligned(storages[j] + step.offset + 4 * k,
                            quantize::float_value(u32(values[j] >> (k * step.bits) & mask),
                                                  step.min, step.range, step.steps));
    }
}

void quaternion_values(const FieldStep& step, const u64* values, u32 n, u8* const* storages) {
    u64 mask = (u64(1) << step.bits) - 1;
    for (u32 j = 0; j < n; ++j) {
        u32 steps[3];
        for (u32 k = 0; k < 3; ++k)
            steps[k] = u32(values[j] >> (2 + k * step.bits) & mask);
        f32 components[4];
        quantize::quaternion_value(u32(values[j] & 3), steps, step.bits, components);
        std::memcpy(storages[j] + step.offset, components, sizeof components);
    }
}

#endif

// Stage one of a write: each field's joined steps for objects 0 .. n - 1, field f's at
// values[f * group].
void quantize_group(const RunLayout& layout, const u8* const* storages, u32 n, u64* values) {
    for (u32 f = 0; f < layout.fields; ++f) {
        const FieldStep& step = *layout.steps[f];
        u64* out = values + f * layout.group;
        switch (step.kind) {
        case field_bool:
            for (u32 j = 0; j < n; ++j)
                out[j] = storages[j][step.offset] ? 1 : 0;
            break;
        case field_int: {
            i64 lowest = step.lowest;
            i64 highest = lowest + i64((u64(1) << step.bits) - 1);
            for (u32 j = 0; j < n; ++j) {
                i64 v = load_unaligned<i32>(storages[j] + step.offset);
                out[j] = u64((v < lowest ? lowest : v > highest ? highest : v) - lowest);
            }
            break;
        }
        case field_float:
            for (u32 j = 0; j < n; ++j)
                out[j] = quantize::float_step(load_unaligned<f32>(storages[j] + step.offset),
                                              step.min, step.max, step.range, step.steps,
                                              step.bits);
            break;
        case field_vector3: vector3_group(step, storages, n, out); break;
        default: quaternion_group(step, storages, n, out); break;
        }
    }
}

// Stage two: the joined values at their offsets in each block's words, word k of object j at
// blocks[k * group + j].
void pack_group(const RunLayout& layout, const u64* values, u32 n, u64* blocks) {
    u32 group = layout.group;
    for (u32 k = 0; k < layout.words; ++k)
        std::memset(blocks + k * group, 0, n * sizeof(u64));
    for (u32 f = 0; f < layout.fields; ++f) {
        const u64* value = values + f * group;
        u64* low = blocks + layout.word[f] * group;
        u32 shift = layout.shift[f];
        for (u32 j = 0; j < n; ++j)
            low[j] |= value[j] << shift;
        if (shift + layout.width[f] > 64) {
            u64* high = low + group;
            for (u32 j = 0; j < n; ++j)
                high[j] |= value[j] >> (64 - shift);
        }
    }
}

// Stage three: the blocks one after the other, each word stored whole; a block's last word runs
// into the next block, which is stored after it.
void store_group(const RunLayout& layout, const u64* blocks, u32 n, u8* at) {
    for (u32 j = 0; j < n; ++j, at += layout.bytes) {
        for (u32 k = 0; k < layout.words; ++k)
            store_le64(at + 8 * k, blocks[k * layout.group + j]);
    }
}

// The read's stages in reverse: the words of each block, the joined values, the stored values.
void load_group(const RunLayout& layout, const u8* at, u32 n, u64* blocks) {
    for (u32 j = 0; j < n; ++j, at += layout.bytes) {
        for (u32 k = 0; k < layout.words; ++k)
            blocks[k * layout.group + j] = load_le64(at + 8 * k);
    }
}

void unpack_group(const RunLayout& layout, const u64* blocks, u32 n, u64* values) {
    u32 group = layout.group;
    for (u32 f = 0; f < layout.fields; ++f) {
        u64* value = values + f * group;
        const u64* low = blocks + layout.word[f] * group;
        u32 shift = layout.shift[f], width = layout.width[f];
        u64 mask = width == 64 ? ~u64(0) : (u64(1) << width) - 1;
        if (shift + width > 64) {
            const u64* high = low + group;
            for (u32 j = 0; j < n; ++j)
                value[j] = (low[j] >> shift | high[j] << (64 - shift)) & mask;
        } else {
            for (u32 j = 0; j < n; ++j)
                value[j] = low[j] >> shift & mask;
        }
    }
}

void dequantize_group(const RunLayout& layout, const u64* values, u32 n, u8* const* storages) {
    for (u32 f = 0; f < layout.fields; ++f) {
        const FieldStep& step = *layout.steps[f];
        const u64* value = values + f * layout.group;
        switch (step.kind) {
        case field_bool:
            for (u32 j = 0; j < n; ++j)
                store_unaligned<u32>(storages[j] + step.offset, u32(value[j]));
            break;
        case field_int:
            for (u32 j = 0; j < n; ++j)
                store_unaligned(storages[j] + step.offset, i32(u32(step.lowest) + u32(value[j])));
            break;
        case field_float:
            for (u32 j = 0; j < n; ++j)
                store_unaligned(storages[j] + step.offset,
                                quantize::float_value(u32(value[j]), step.min, step.range,
                                                      step.steps));
            break;
        case field_vector3: vector3_values(step, value, n, storages); break;
        default: quaternion_values(step, value, n, storages); break;
        }
    }
}

} // namespace

void write_object_run(const NetworkConfig& config, const GameObjectType& object,
                      const u8* const* storages, u32 count, BitStream& stream) {
    RunLayout layout;
    bool staged = layout_of(object, layout);
    alignas(16) u64 values[joined_slots];
    alignas(16) u64 blocks[most_block_words * most_group];
    for (u32 done = 0; done < count;) {
        u32 n = staged ? group_size(layout, stream, count - done) : 0;
        if (n == 0) {
            write_object_fields(config, object, storages[done++], stream);
            continue;
        }
        quantize_group(layout, storages + done, n, values);
        pack_group(layout, values, n, blocks);
        store_group(layout, blocks, n, stream.byte_cursor());
        stream.advance(n * layout.bytes);
        done += n;
    }
}

void read_object_run(const NetworkConfig& config, const GameObjectType& object,
                     u8* const* storages, u32 count, BitStream& stream) {
    RunLayout layout;
    bool staged = layout_of(object, layout);
    alignas(16) u64 values[joined_slots];
    alignas(16) u64 blocks[most_block_words * most_group];
    for (u32 done = 0; done < count;) {
        u32 n = staged ? group_size(layout, stream, count - done) : 0;
        if (n == 0) {
            read_object_fields(config, object, storages[done++], stream);
            continue;
        }
        load_group(layout, stream.byte_cursor(), n, blocks);
        unpack_group(layout, blocks, n, values);
        dequantize_group(layout, values, n, storages + done);
        stream.advance(n * layout.bytes);
        done += n;
    }
}

} // namespace korvalin
