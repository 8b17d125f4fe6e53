#include "network/field_run.h"

#include "foundation/unaligned.h"
#include "network/bit_stream.h"
#include "network/field_encoding.h"
#include "network/field_lanes.h"
#include "network/field_run_layout.h"
#include "network/field_run_wide.h"

#include <bit>
#include <cstring>

namespace korvalin {

namespace {

// Whether the eight-lane stages run: where the processor has them, unless turned off.
bool& wide_setting() {
    static bool on = wide_lanes::available();
    return on;
}

constexpr u32 most_block_words = 8;
constexpr u32 most_group = 64;
// The u64 slots of a group's joined fields: a type of many fields takes fewer objects at once.
constexpr u32 joined_slots = 512;

bool layout_of(const GameObjectType& object, RunLayout& out) {
    if (!object.packed || object.plan_bits == 0 || object.plan_bits > 64 * most_block_words)
        return false;
    u32 at = 0;
    for (const FieldStep& step : object.plan) {
        u32 width = step.wire_bits; // STRING 0: not in object messages
        if (width == 0)
            continue;
        if (width > 64)
            return false;
        u32 n = out.fields++;
        out.steps[n] = &step;
        out.index[n] = u8(&step - object.plan.data());
        out.bit[n] = u16(at);
        out.word[n] = u8(at / 64);
        out.shift[n] = u8(at % 64);
        out.width[n] = u8(width);
        u32 reach = at / 8 + (at % 8 + width > 64 ? 16 : 8);
        out.reach = reach > out.reach ? reach : out.reach;
        at += width;
    }
    out.storage_size = object.storage_size;
    out.words = (at + 63) / 64;
    u32 stores = 8 * out.words;
    out.reach = stores > out.reach ? stores : out.reach;
    out.bytes = (at + 7) / 8;
    u32 group = joined_slots / out.fields;
    out.group = group < most_group ? group & ~7u : most_group; // eight lanes write whole eights
    return true;
}

// How many of the objects left go in the next group: as many as the stream holds with the slack
// of the last block's whole-word stores and loads, none where it stands inside a byte or has
// overflowed.
u32 group_size(const RunLayout& layout, const BitStream& stream, u32 left) {
    u32 reach = layout.reach;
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

// A QUATERNION's smallest three joined, one object at a time: the scalar form, and the lanes'
// form for groups with a NaN component.
u64 joined_quaternion(const u8* value, u32 width) {
    f32 components[4];
    std::memcpy(components, value, sizeof components);
    quantize::QuaternionSteps q = quantize::quaternion_steps(components, width);
    u64 joined = q.largest;
    for (u32 k = 0; k < 3; ++k)
        joined |= u64(q.steps[k]) << (2 + k * width);
    return joined;
}

// INT steps one object at a time: clamped to [lowest, lowest + 2^bits - 1] in 64 bits.
void int_steps(const FieldStep& step, const u8* const* storages, u32 n, u64* out) {
    i64 lowest = step.lowest;
    i64 highest = lowest + i64((u64(1) << step.bits) - 1);
    for (u32 j = 0; j < n; ++j) {
        i64 v = load_unaligned<i32>(storages[j] + step.offset);
        out[j] = u64((v < lowest ? lowest : v > highest ? highest : v) - lowest);
    }
}

#if defined(__SSE2__)

using namespace lanes;

__m128 select(__m128 mask, __m128 a, __m128 b) {
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

// Object j + k, the last repeated past the end.
u32 object_index(u32 j, u32 k, u32 n) {
    return j + k < n ? j + k : n - 1;
}

// quantize::step of lanes that hold q + 0.5 with q in [0, steps]: no NaN and nothing past the last
// step, so truncation is the whole of it.
__m128i step_in_range(__m128 q) {
    return _mm_cvttps_epi32(q);
}

// INT steps four objects at a time, where the steps' values lie inside i32 (SSE2 compares i32
// lanes only); other widths clamp in 64 bits one object at a time.
void int_group(const FieldStep& step, const u8* const* storages, u32 n, u64* out) {
    i64 lowest = step.lowest;
    i64 highest = lowest + i64((u64(1) << step.bits) - 1);
    if (highest > 2147483647) {
        int_steps(step, storages, n, out);
        return;
    }
    __m128i low = _mm_set1_epi32(i32(lowest)), high = _mm_set1_epi32(i32(highest));
    __m128i zero = _mm_setzero_si128();
    for (u32 j = 0; j < n; j += 4) {
        i32 v[4];
        for (u32 k = 0; k < 4; ++k)
            v[k] = load_unaligned<i32>(storages[object_index(j, k, n)] + step.offset);
        __m128i x = _mm_setr_epi32(v[0], v[1], v[2], v[3]);
        __m128i below = _mm_cmpgt_epi32(low, x);
        x = _mm_or_si128(_mm_and_si128(below, low), _mm_andnot_si128(below, x));
        __m128i above = _mm_cmpgt_epi32(x, high);
        x = _mm_or_si128(_mm_and_si128(above, high), _mm_andnot_si128(above, x));
        x = _mm_sub_epi32(x, low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_unpacklo_epi32(x, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j + 2), _mm_unpackhi_epi32(x, zero));
    }
}

// BOOL steps four objects at a time: 1 for any byte but 0.
void bool_group(const FieldStep& step, const u8* const* storages, u32 n, u64* out) {
    __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi32(1);
    for (u32 j = 0; j < n; j += 4) {
        i32 v[4];
        for (u32 k = 0; k < 4; ++k)
            v[k] = storages[object_index(j, k, n)][step.offset];
        __m128i x =
            _mm_andnot_si128(_mm_cmpeq_epi32(_mm_setr_epi32(v[0], v[1], v[2], v[3]), zero), one);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_unpacklo_epi32(x, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j + 2), _mm_unpackhi_epi32(x, zero));
    }
}

// Four objects' VECTOR3 or QUATERNION at a time, from the storages of objects j to j + 3; past
// the last object the last is read again (its joined values are never packed).
void vector3_group(const FieldStep& step, bool whole_load, const u8* const* storages, u32 n,
                   u64* out) {
    u32 width = step.bits;
    // (v - min) / range lies in [0, 1] for v clamped to [min, max] where the range is finite;
    // an infinite one can give NaN, which the full step takes to 0.
    bool finite = step.range <= 3.4028235e38f;
    __m128 min = _mm_set1_ps(step.min), max = _mm_set1_ps(step.max),
           steps = _mm_set1_ps(step.steps), half = _mm_set1_ps(0.5f);
    __m128 range = _mm_set1_ps(step.range);
    for (u32 j = 0; j < n; j += 4) {
        __m128 v[4];
        for (u32 k = 0; k < 4; ++k) {
            const u8* at = storages[object_index(j, k, n)] + step.offset;
            v[k] = whole_load ? _mm_loadu_ps(reinterpret_cast<const f32*>(at)) : load_three(at);
        }
        _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
        __m128i s[3];
        for (u32 k = 0; k < 3; ++k) {
            __m128 q = _mm_div_ps(_mm_sub_ps(_mm_min_ps(_mm_max_ps(v[k], min), max), min), range);
            q = _mm_add_ps(_mm_mul_ps(q, steps), half);
            s[k] = finite ? step_in_range(q) : step_lanes(q, width);
        }
        __m128i zero = _mm_setzero_si128();
        __m128i low, high;
        if (2 * width <= 32) {
            __m128i xy = _mm_or_si128(s[0], _mm_sll_epi32(s[1], _mm_cvtsi32_si128(i32(width))));
            __m128i shift = _mm_cvtsi32_si128(i32(2 * width));
            low = _mm_or_si128(_mm_unpacklo_epi32(xy, zero),
                               _mm_sll_epi64(_mm_unpacklo_epi32(s[2], zero), shift));
            high = _mm_or_si128(_mm_unpackhi_epi32(xy, zero),
                                _mm_sll_epi64(_mm_unpackhi_epi32(s[2], zero), shift));
        } else {
            __m128i first = _mm_cvtsi32_si128(i32(width)),
                    second = _mm_cvtsi32_si128(i32(2 * width));
            low = _mm_or_si128(_mm_unpacklo_epi32(s[0], zero),
                               _mm_sll_epi64(_mm_unpacklo_epi32(s[1], zero), first));
            low = _mm_or_si128(low, _mm_sll_epi64(_mm_unpacklo_epi32(s[2], zero), second));
            high = _mm_or_si128(_mm_unpackhi_epi32(s[0], zero),
                                _mm_sll_epi64(_mm_unpackhi_epi32(s[1], zero), first));
            high = _mm_or_si128(high, _mm_sll_epi64(_mm_unpackhi_epi32(s[2], zero), second));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j + 2), high);
    }
}

void quaternion_group(const FieldStep& step, const u8* const* storages, u32 n, u64* out) {
    using namespace quantize;
    u32 width = step.bits;
    __m128 bound = _mm_set1_ps(quaternion_bound), low_bound = _mm_set1_ps(-quaternion_bound),
           scale = _mm_set1_ps(quaternion_scale), steps = _mm_set1_ps(step.steps),
           half = _mm_set1_ps(0.5f), sign = _mm_set1_ps(-0.0f);
    for (u32 j = 0; j < n; j += 4) {
        const u8* at[4];
        __m128 q[4];
        for (u32 k = 0; k < 4; ++k) {
            at[k] = storages[object_index(j, k, n)] + step.offset;
            q[k] = _mm_loadu_ps(reinterpret_cast<const f32*>(at[k]));
        }
        __m128 nan = _mm_or_ps(_mm_cmpunord_ps(q[0], q[1]), _mm_cmpunord_ps(q[2], q[3]));
        if (_mm_movemask_ps(nan) != 0) {
            for (u32 k = 0; k < 4; ++k)
                out[j + k] = joined_quaternion(at[k], width);
            continue;
        }
        _MM_TRANSPOSE4_PS(q[0], q[1], q[2], q[3]); // q[i]: component i of the four
        // Without NaN the largest square is the first that equals the greatest: the scalar form
        // takes a later one only when greater, so ties keep the earlier component.
        __m128 square[4];
        for (u32 i = 0; i < 4; ++i)
            square[i] = _mm_mul_ps(q[i], q[i]);
        __m128 most =
            _mm_max_ps(_mm_max_ps(square[0], square[1]), _mm_max_ps(square[2], square[3]));
        __m128 is0 = _mm_cmpeq_ps(square[0], most);
        __m128 upto1 = _mm_or_ps(is0, _mm_cmpeq_ps(square[1], most));
        __m128 upto2 = _mm_or_ps(upto1, _mm_cmpeq_ps(square[2], most));
        // The index: 0 where the first matched, one more for each later component up to the match.
        __m128i one = _mm_set1_epi32(1);
        __m128i largest =
            _mm_add_epi32(_mm_add_epi32(_mm_andnot_si128(_mm_castps_si128(is0), one),
                                        _mm_andnot_si128(_mm_castps_si128(upto1), one)),
                          _mm_andnot_si128(_mm_castps_si128(upto2), one));
        // smallest_three, lane by lane.
        __m128 c[3] = {select(is0, q[1], q[0]), select(upto1, q[2], q[1]),
                       select(upto2, q[3], q[2])};
        // The largest's sign flips the others; a largest of -0 flips zeros and values whose
        // squares are 0, which quantise alike either way.
        __m128 big = select(is0, q[0], select(upto1, q[1], select(upto2, q[2], q[3])));
        __m128 negate = _mm_and_ps(big, sign);
        __m128i s[3];
        for (u32 k = 0; k < 3; ++k) {
            __m128 v = _mm_min_ps(_mm_max_ps(_mm_xor_ps(c[k], negate), low_bound), bound);
            v = _mm_mul_ps(_mm_add_ps(v, bound), scale);
            s[k] = step_in_range(_mm_add_ps(_mm_mul_ps(v, steps), half));
        }
        __m128i zero = _mm_setzero_si128();
        __m128i low, high;
        if (2 + 3 * width <= 32) {
            __m128i joined = _mm_or_si128(largest, _mm_slli_epi32(s[0], 2));
            joined = _mm_or_si128(joined, _mm_sll_epi32(s[1], _mm_cvtsi32_si128(i32(2 + width))));
            joined =
                _mm_or_si128(joined, _mm_sll_epi32(s[2], _mm_cvtsi32_si128(i32(2 + 2 * width))));
            low = _mm_unpacklo_epi32(joined, zero);
            high = _mm_unpackhi_epi32(joined, zero);
        } else {
            __m128i head = _mm_or_si128(largest, _mm_slli_epi32(s[0], 2));
            __m128i first = _mm_cvtsi32_si128(i32(2 + width)),
                    second = _mm_cvtsi32_si128(i32(2 + 2 * width));
            low = _mm_or_si128(_mm_unpacklo_epi32(head, zero),
                               _mm_sll_epi64(_mm_unpacklo_epi32(s[1], zero), first));
            low = _mm_or_si128(low, _mm_sll_epi64(_mm_unpacklo_epi32(s[2], zero), second));
            high = _mm_or_si128(_mm_unpackhi_epi32(head, zero),
                                _mm_sll_epi64(_mm_unpackhi_epi32(s[1], zero), first));
            high = _mm_or_si128(high, _mm_sll_epi64(_mm_unpackhi_epi32(s[2], zero), second));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j + 2), high);
    }
}

// Four objects' joined bits of a field, bit bits into each block of the wire (blocks stride
// bytes apart), split into i32 lanes: the low and the high 32 bits. Past the last object the last
// is read again.
struct JoinedLanes {
    __m128i low;
    __m128i high;
};

JoinedLanes take_joined(const u8* blocks, u32 stride, u32 j, u32 n, u32 bit, u32 width) {
    __m128i word[4];
    __m128i shift = _mm_cvtsi32_si128(i32(bit % 8));
    bool spill = bit % 8 + width > 64;
    for (u32 k = 0; k < 4; ++k) {
        const u8* at = blocks + size_t(object_index(j, k, n)) * stride + bit / 8;
        word[k] = _mm_srl_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)), shift);
        if (spill)
            word[k] = _mm_or_si128(
                word[k], _mm_sll_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at + 8)),
                                       _mm_cvtsi32_si128(i32(64 - bit % 8))));
    }
    __m128 low = _mm_castsi128_ps(_mm_unpacklo_epi64(word[0], word[1]));
    __m128 high = _mm_castsi128_ps(_mm_unpacklo_epi64(word[2], word[3]));
    return {_mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0))),
            _mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)))};
}

// The width bits shift up of joined lanes.
__m128i component(const JoinedLanes& joined, u32 shift, u32 width) {
    __m128i mask = _mm_set1_epi32(i32((u64(1) << width) - 1));
    __m128i v;
    if (shift >= 32)
        v = _mm_srl_epi32(joined.high, _mm_cvtsi32_si128(i32(shift - 32)));
    else if (shift + width <= 32)
        v = _mm_srl_epi32(joined.low, _mm_cvtsi32_si128(i32(shift)));
    else
        v = _mm_or_si128(_mm_srl_epi32(joined.low, _mm_cvtsi32_si128(i32(shift))),
                         _mm_sll_epi32(joined.high, _mm_cvtsi32_si128(i32(32 - shift))));
    return _mm_and_si128(v, mask);
}

// The values of objects j to j + 3 back into their storages, the objects past the last left
// alone.
void vector3_values(const FieldStep& step, bool whole_store, const u8* blocks, u32 stride, u32 bit,
                    u32 n, u8* const* storages) {
    u32 width = step.bits;
    __m128 steps = _mm_set1_ps(step.steps);
    __m128 range = _mm_set1_ps(step.range), min = _mm_set1_ps(step.min);
    for (u32 j = 0; j < n; j += 4) {
        JoinedLanes joined = take_joined(blocks, stride, j, n, bit, 3 * width);
        __m128 v[4];
        for (u32 k = 0; k < 3; ++k)
            v[k] = _mm_add_ps(
                _mm_mul_ps(_mm_div_ps(_mm_cvtepi32_ps(component(joined, k * width, width)), steps),
                           range),
                min);
        v[3] = _mm_setzero_ps();
        _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
        for (u32 k = 0; k < 4 && j + k < n; ++k) {
            u8* at = storages[j + k] + step.offset;
            if (whole_store)
                _mm_storeu_ps(reinterpret_cast<f32*>(at), v[k]);
            else
                store_three(at, v[k]);
        }
    }
}

void quaternion_values(const FieldStep& step, const u8* blocks, u32 stride, u32 bit, u32 n,
                       u8* const* storages) {
    using namespace quantize;
    u32 width = step.bits;
    __m128d per_step = _mm_set1_pd(1.0 / f64(step.steps));
    for (u32 j = 0; j < n; j += 4) {
        JoinedLanes joined = take_joined(blocks, stride, j, n, bit, 2 + 3 * width);
        __m128i largest = _mm_and_si128(joined.low, _mm_set1_epi32(3));
        __m128 c[3];
        for (u32 k = 0; k < 3; ++k) {
            __m128 v = step_quotient_lanes(component(joined, 2 + k * width, width), per_step);
            c[k] = _mm_sub_ps(_mm_mul_ps(v, _mm_set1_ps(quaternion_span)),
                              _mm_set1_ps(quaternion_bound));
        }
        // The sum of squares in the scalar form's order, then the largest from unit length.
        __m128 sum = _mm_add_ps(_mm_mul_ps(c[0], c[0]), _mm_mul_ps(c[1], c[1]));
        sum = _mm_add_ps(sum, _mm_mul_ps(c[2], c[2]));
        __m128 rest = _mm_sub_ps(_mm_set1_ps(1.0f), sum);
        rest = _mm_min_ps(_mm_max_ps(rest, _mm_setzero_ps()), _mm_set1_ps(1.0f));
        __m128 root = _mm_sqrt_ps(rest);
        // Component i: the smallest i where the largest lies above it, the root at it, the
        // smallest i - 1 below it.
        __m128 above[3];
        for (i32 i = 0; i < 3; ++i)
            above[i] = _mm_castsi128_ps(_mm_cmpgt_epi32(largest, _mm_set1_epi32(i)));
        __m128 q[4] = {
            select(above[0], c[0], root),
            select(above[1], c[1], select(above[0], root, c[0])),
            select(above[2], c[2], select(above[1], root, c[1])),
            select(above[2], root, c[2]),
        };
        _MM_TRANSPOSE4_PS(q[0], q[1], q[2], q[3]);
        for (u32 k = 0; k < 4 && j + k < n; ++k)
            _mm_storeu_ps(reinterpret_cast<f32*>(storages[j + k] + step.offset), q[k]);
    }
}

#else

void bool_group(const FieldStep& step, const u8* const* storages, u32 n, u64* out) {
    for (u32 j = 0; j < n; ++j)
        out[j] = storages[j][step.offset] ? 1 : 0;
}

void int_group(const FieldStep& step, const u8* const* storages, u32 n, u64* out) {
    int_steps(step, storages, n, out);
}

// A field's joined bits, bit bits into a block.
u64 joined_at(const u8* block, u32 bit, u32 width) {
    u64 joined = load_le64(block + bit / 8) >> (bit % 8);
    if (bit % 8 + width > 64)
        joined |= load_le64(block + bit / 8 + 8) << (64 - bit % 8);
    return width == 64 ? joined : joined & ((u64(1) << width) - 1);
}

void vector3_group(const FieldStep& step, bool, const u8* const* storages, u32 n, u64* out) {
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
    for (u32 j = 0; j < n; ++j)
        out[j] = joined_quaternion(storages[j] + step.offset, step.bits);
}

void vector3_values(const FieldStep& step, bool, const u8* blocks, u32 stride, u32 bit, u32 n,
                    u8* const* storages) {
    u64 mask = (u64(1) << step.bits) - 1;
    for (u32 j = 0; j < n; ++j) {
        u64 joined = joined_at(blocks + size_t(j) * stride, bit, 3 * step.bits);
        for (u32 k = 0; k < 3; ++k)
            store_unaligned(storages[j] + step.offset + 4 * k,
                            quantize::float_value(u32(joined >> (k * step.bits) & mask), step.min,
                                                  step.range, step.steps));
    }
}

void quaternion_values(const FieldStep& step, const u8* blocks, u32 stride, u32 bit, u32 n,
                       u8* const* storages) {
    u64 mask = (u64(1) << step.bits) - 1;
    for (u32 j = 0; j < n; ++j) {
        u64 joined = joined_at(blocks + size_t(j) * stride, bit, 2 + 3 * step.bits);
        u32 steps[3];
        for (u32 k = 0; k < 3; ++k)
            steps[k] = u32(joined >> (2 + k * step.bits) & mask);
        f32 components[4];
        quantize::quaternion_value(u32(joined & 3), steps, step.bits, components);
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
            bool_group(step, storages, n, out);
            break;
        case field_int:
            int_group(step, storages, n, out);
            break;
        case field_float:
            for (u32 j = 0; j < n; ++j)
                out[j] =
                    quantize::float_step(load_unaligned<f32>(storages[j] + step.offset), step.min,
                                         step.max, step.range, step.steps, step.bits);
            break;
        case field_vector3: {
            bool whole_load = step.offset + 16 <= layout.storage_size;
            if constexpr (wide_lanes::built) {
                if (wide_setting()) {
                    wide_lanes::vector3_group(step, whole_load, storages, n, out);
                    break;
                }
            }
            vector3_group(step, whole_load, storages, n, out);
            break;
        }
        default:
            if constexpr (wide_lanes::built) {
                if (wide_setting()) {
                    u64 scalar = wide_lanes::quaternion_group(step, storages, n, out);
                    for (; scalar; scalar &= scalar - 1) {
                        u32 j = u32(std::countr_zero(scalar));
                        if (j < n)
                            out[j] = joined_quaternion(storages[j] + step.offset, step.bits);
                    }
                    break;
                }
            }
            quaternion_group(step, storages, n, out);
            break;
        }
        // The pack takes objects in fours: the slots past the last are read, not stored.
        for (u32 j = n; j % 4; ++j)
            out[j] = 0;
    }
}

// Stages two and three: the joined values at their offsets in each block's words, the blocks
// stored one after the other with whole-word stores (a block's last word runs into the next
// block, which is stored after it). Blocks of up to two words go two objects to a vector, four
// with AVX2.
void pack_group(const RunLayout& layout, const u64* values, u32 n, u8* at) {
    u32 group = layout.group, stride = layout.bytes;
    if constexpr (wide_lanes::built) {
        if (wide_setting() && layout.words <= 2) {
            wide_lanes::pack_group(layout, values, n, at);
            return;
        }
    }
#if defined(__SSE2__)
    if (layout.words <= 2) {
        // Field by field over the pairs, so that each pass is a few operations without branches.
        __m128i words[2][most_group / 2];
        u32 pairs = (n + 1) / 2;
        for (u32 p = 0; p < pairs; ++p)
            words[0][p] = words[1][p] = _mm_setzero_si128();
        for (u32 f = 0; f < layout.fields; ++f) {
            const u64* value = values + f * group;
            __m128i* word = words[layout.word[f]];
            __m128i up = _mm_cvtsi32_si128(i32(layout.shift[f]));
            for (u32 p = 0; p < pairs; ++p)
                word[p] = _mm_or_si128(
                    word[p],
                    _mm_sll_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(value + 2 * p)),
                                  up));
            if (layout.shift[f] + layout.width[f] > 64) {
                __m128i down = _mm_cvtsi32_si128(i32(64 - layout.shift[f]));
                for (u32 p = 0; p < pairs; ++p)
                    words[1][p] = _mm_or_si128(
                        words[1][p], _mm_srl_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                                       value + 2 * p)),
                                                   down));
            }
        }
        for (u32 j = 0; j < n; j += 2) {
            __m128i low = words[0][j / 2], high = words[1][j / 2];
            u8* first = at + size_t(j) * stride;
            if (layout.words == 1) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(first), low);
                if (j + 1 < n)
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(first + stride),
                                     _mm_unpackhi_epi64(low, low));
                continue;
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(first), _mm_unpacklo_epi64(low, high));
            if (j + 1 < n)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(first + stride),
                                 _mm_unpackhi_epi64(low, high));
        }
        return;
    }
#endif
    for (u32 j = 0; j < n; ++j, at += stride) {
        u64 word[most_block_words] = {};
        for (u32 f = 0; f < layout.fields; ++f) {
            u64 v = values[f * group + j];
            u32 k = layout.word[f], shift = layout.shift[f];
            word[k] |= v << shift;
            if (shift + layout.width[f] > 64)
                word[k + 1] |= v >> (64 - shift);
        }
        for (u32 k = 0; k < layout.words; ++k)
            store_le64(at + 8 * k, word[k]);
    }
}

// A read in one stage per field: each group's joined bits taken from the wire where the type's
// layout puts them, and turned into values.
void read_group(const RunLayout& layout, const u8* blocks, u32 n, u8* const* storages) {
    u32 stride = layout.bytes;
    for (u32 f = 0; f < layout.fields; ++f) {
        const FieldStep& step = *layout.steps[f];
        u32 bit = layout.bit[f], width = layout.width[f];
        // BOOL, INT and FLOAT take at most 32 bits: one load from their byte holds them.
        const u8* first = blocks + bit / 8;
        u32 shift = bit % 8;
        u64 mask = (u64(1) << width) - 1;
        switch (step.kind) {
        case field_bool:
        case field_int: {
            u32 lowest = step.kind == field_int ? u32(step.lowest) : 0;
            if constexpr (wide_lanes::built) {
                if (wide_setting()) {
                    wide_lanes::int_values(step.offset, lowest, first, stride, shift, width, n,
                                           storages);
                    break;
                }
            }
            for (u32 j = 0; j < n; ++j)
                store_unaligned<u32>(
                    storages[j] + step.offset,
                    lowest + u32(load_le64(first + size_t(j) * stride) >> shift & mask));
            break;
        }
        case field_float:
            for (u32 j = 0; j < n; ++j)
                store_unaligned(storages[j] + step.offset,
                                quantize::float_value(
                                    u32(load_le64(first + size_t(j) * stride) >> shift & mask),
                                    step.min, step.range, step.steps));
            break;
        case field_vector3: {
            // A whole vector store runs 4 bytes into the next field, which is stored after it.
            bool whole_store =
                f + 1 < layout.fields && layout.steps[f + 1]->offset == step.offset + 12;
            if constexpr (wide_lanes::built) {
                if (wide_setting()) {
                    wide_lanes::vector3_values(step, whole_store, blocks, stride, bit, n, storages);
                    break;
                }
            }
            vector3_values(step, whole_store, blocks, stride, bit, n, storages);
            break;
        }
        default:
            if constexpr (wide_lanes::built) {
                if (wide_setting()) {
                    wide_lanes::quaternion_values(step, blocks, stride, bit, n, storages);
                    break;
                }
            }
            quaternion_values(step, blocks, stride, bit, n, storages);
            break;
        }
    }
}

} // namespace

void set_field_run_wide_lanes(bool on) {
    wide_setting() = on && wide_lanes::available();
}

void write_object_run(const NetworkConfig& config, const GameObjectType& object,
                      const u8* const* storages, u32 count, BitStream& stream) {
    RunLayout layout;
    bool staged = layout_of(object, layout);
    alignas(16) u64 values[joined_slots];
    for (u32 done = 0; done < count;) {
        u32 n = staged ? group_size(layout, stream, count - done) : 0;
        if (n == 0) {
            write_object_fields(config, object, storages[done++], stream);
            continue;
        }
        quantize_group(layout, storages + done, n, values);
        pack_group(layout, values, n, stream.byte_cursor());
        stream.advance(n * layout.bytes);
        done += n;
    }
}

bool quantize_object_run(const GameObjectType& object, const u8* const* storages, u32 count,
                         u64* const* joined) {
    RunLayout layout;
    if (!layout_of(object, layout))
        return false;
    alignas(16) u64 values[joined_slots];
    for (u32 done = 0; done < count;) {
        u32 n = count - done < layout.group ? count - done : layout.group;
        quantize_group(layout, storages + done, n, values);
        for (u32 f = 0; f < layout.fields; ++f) {
            for (u32 j = 0; j < n; ++j)
                joined[done + j][layout.index[f]] = values[f * layout.group + j];
        }
        done += n;
    }
    return true;
}

void write_joined_fields(const GameObjectType& object, const u64* joined, BitStream& stream,
                         u64 mask) {
    u64 sent = mask & object.sent_fields;
    const FieldStep* plan = object.plan.data();
    BitStream::WriteRun run;
    if (stream.open_write_run(run, object.plan_bits)) {
        for (; sent; sent &= sent - 1) {
            u32 i = u32(std::countr_zero(sent));
            run.put(joined[i], plan[i].wire_bits);
        }
        stream.close_write_run(run);
        return;
    }
    // Near the end value by value, as write_field_value goes: what does not fit is dropped whole.
    for (; sent; sent &= sent - 1) {
        u32 i = u32(std::countr_zero(sent));
        u64 value = joined[i];
        u32 width = plan[i].bits;
        if (plan[i].kind == field_quaternion) {
            stream.write_bits(u32(value & 3), 2);
            value >>= 2;
        }
        u32 values = plan[i].kind == field_vector3 || plan[i].kind == field_quaternion ? 3 : 1;
        if (plan[i].kind == field_bool)
            width = 1;
        for (u32 k = 0; k < values; ++k, value >>= width)
            stream.write_bits(u32(value & ((u64(1) << width) - 1)), width);
    }
    stream.flush();
}

void read_object_run(const NetworkConfig& config, const GameObjectType& object, u8* const* storages,
                     u32 count, BitStream& stream) {
    RunLayout layout;
    bool staged = layout_of(object, layout);
    for (u32 done = 0; done < count;) {
        u32 n = staged ? group_size(layout, stream, count - done) : 0;
        if (n == 0) {
            read_object_fields(config, object, storages[done++], stream);
            continue;
        }
        read_group(layout, stream.byte_cursor(), n, storages + done);
        stream.advance(n * layout.bytes);
        done += n;
    }
}

} // namespace korvalin
