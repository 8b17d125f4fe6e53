#include "network/field_run_wide.h"

#if defined(__x86_64__)

#include "network/bit_stream.h"
#include "network/field_run_layout.h"
#include "network/network_config.h"

#include <cstring>
#include <immintrin.h>

// Every function of the unit that touches 256-bit registers is built for AVX2, FMA and BMI2, and
// only those: the rest of the program, and any inline function this unit calls, stays baseline.
#define KORVALIN_AVX2 __attribute__((target("avx2,fma,bmi2")))
// The helpers go inline into the stages, so that one group's work overlaps the next one's.
#define KORVALIN_AVX2_INLINE inline __attribute__((target("avx2,fma,bmi2"), always_inline))

namespace korvalin::wide_lanes {

namespace {

// Object j + k, the last repeated past the end.
u32 object_index(u32 j, u32 k, u32 n) {
    return j + k < n ? j + k : n - 1;
}

// Lanes of a where the mask is set, of b elsewhere; masks are whole-lane compares.
KORVALIN_AVX2_INLINE __m256 select(__m256 mask, __m256 a, __m256 b) {
    return _mm256_blendv_ps(b, a, mask);
}

// a * b rounded to single before anything uses it. The unit is built with FMA, and g++ (which
// contracts by default in C++) fuses a product and the add or subtract that takes it into one FMA
// from -O2 up: one rounding instead of two, a last bit apart from the scalar and four-lane forms.
// The empty asm makes the product a value the compiler cannot see into, so nothing fuses it; it
// adds no instruction. The FMAs the kernels mean (step_quotient) are written as such.
KORVALIN_AVX2_INLINE __m256 product(__m256 a, __m256 b) {
    __m256 p = _mm256_mul_ps(a, b);
    asm("" : "+x"(p));
    return p;
}

// A VECTOR3's components in lanes 0 to 2 (lane 3 zero), reading only its 12 bytes.
KORVALIN_AVX2_INLINE __m128 load_three(const u8* at) {
    i32 z;
    std::memcpy(&z, at + 8, 4);
    __m128 xy = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)));
    return _mm_movelh_ps(xy, _mm_castsi128_ps(_mm_cvtsi32_si128(z)));
}

// Lanes 0 to 2 into a VECTOR3's 12 bytes, and nothing past them.
KORVALIN_AVX2_INLINE void store_three(u8* at, __m128 v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(at), _mm_castps_si128(v));
    i32 z = _mm_cvtsi128_si32(_mm_castps_si128(_mm_movehl_ps(v, v)));
    std::memcpy(at + 8, &z, 4);
}

KORVALIN_AVX2_INLINE __m128 load_value(const u8* at, bool whole) {
    return whole ? _mm_loadu_ps(reinterpret_cast<const f32*>(at)) : load_three(at);
}

// Rows r of objects r (low half) and r + 4 (high half) become component r of objects 0 to 7 in
// lanes 0 to 7, and back: a 4x4 transpose in each half.
KORVALIN_AVX2_INLINE void transpose(__m256 r[4]) {
    __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    r[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    r[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    r[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    r[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// Eight objects' 64-bit joined values from lanes unpacked in halves: low holds objects 0, 1 and
// 4, 5, high 2, 3 and 6, 7.
KORVALIN_AVX2_INLINE void store_joined(u64* out, __m256i low, __m256i high) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4),
                        _mm256_permute2x128_si256(low, high, 0x31));
}

KORVALIN_AVX2_INLINE __m128i count(u32 bits) {
    return _mm_cvtsi32_si128(i32(bits));
}

// The joined value of three steps, width bits each, from bit first up.
KORVALIN_AVX2_INLINE void join_three(const __m256i s[3], __m256i head, u32 first, u32 width,
                                     __m256i& low, __m256i& high) {
    __m256i zero = _mm256_setzero_si256();
    if (first + 3 * width <= 32) {
        __m256i joined = _mm256_or_si256(head, _mm256_sll_epi32(s[0], count(first)));
        joined = _mm256_or_si256(joined, _mm256_sll_epi32(s[1], count(first + width)));
        joined = _mm256_or_si256(joined, _mm256_sll_epi32(s[2], count(first + 2 * width)));
        low = _mm256_unpacklo_epi32(joined, zero);
        high = _mm256_unpackhi_epi32(joined, zero);
        return;
    }
    __m256i start = _mm256_or_si256(head, _mm256_sll_epi32(s[0], count(first)));
    if (first + 2 * width <= 32) {
        start = _mm256_or_si256(start, _mm256_sll_epi32(s[1], count(first + width)));
        low = _mm256_unpacklo_epi32(start, zero);
        high = _mm256_unpackhi_epi32(start, zero);
    } else {
        low = _mm256_or_si256(
            _mm256_unpacklo_epi32(start, zero),
            _mm256_sll_epi64(_mm256_unpacklo_epi32(s[1], zero), count(first + width)));
        high = _mm256_or_si256(
            _mm256_unpackhi_epi32(start, zero),
            _mm256_sll_epi64(_mm256_unpackhi_epi32(s[1], zero), count(first + width)));
    }
    __m128i third = count(first + 2 * width);
    low = _mm256_or_si256(low, _mm256_sll_epi64(_mm256_unpacklo_epi32(s[2], zero), third));
    high = _mm256_or_si256(high, _mm256_sll_epi64(_mm256_unpackhi_epi32(s[2], zero), third));
}

// Eight objects' joined bits of a field, bit bits into each block (blocks stride bytes apart),
// split into i32 lanes: the low and the high 32 bits.
struct Joined {
    __m256i low;
    __m256i high;
};

// The 64 bits at byte of the blocks of objects j + a, j + b (low half) and j + c, j + d (high).
KORVALIN_AVX2_INLINE __m256i words(const u8* blocks, u32 stride, u32 j, u32 n, u32 byte, u32 a,
                                   u32 b, u32 c, u32 d) {
    const u8* at = blocks + byte;
    auto word = [&](u32 k) {
        return reinterpret_cast<const __m128i*>(at + size_t(object_index(j, k, n)) * stride);
    };
    return _mm256_set_m128i(_mm_unpacklo_epi64(_mm_loadl_epi64(word(c)), _mm_loadl_epi64(word(d))),
                            _mm_unpacklo_epi64(_mm_loadl_epi64(word(a)), _mm_loadl_epi64(word(b))));
}

KORVALIN_AVX2_INLINE Joined take_joined(const u8* blocks, u32 stride, u32 j, u32 n, u32 bit,
                                        u32 width) {
    // Objects 0, 1 | 4, 5 and 2, 3 | 6, 7: a shift per vector, not per object.
    __m128i shift = count(bit % 8);
    __m256i first = _mm256_srl_epi64(words(blocks, stride, j, n, bit / 8, 0, 1, 4, 5), shift);
    __m256i second = _mm256_srl_epi64(words(blocks, stride, j, n, bit / 8, 2, 3, 6, 7), shift);
    if (bit % 8 + width > 64) {
        __m128i back = count(64 - bit % 8);
        first = _mm256_or_si256(
            first, _mm256_sll_epi64(words(blocks, stride, j, n, bit / 8 + 8, 0, 1, 4, 5), back));
        second = _mm256_or_si256(
            second, _mm256_sll_epi64(words(blocks, stride, j, n, bit / 8 + 8, 2, 3, 6, 7), back));
    }
    __m256 low = _mm256_castsi256_ps(first), high = _mm256_castsi256_ps(second);
    return {_mm256_castps_si256(_mm256_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0))),
            _mm256_castps_si256(_mm256_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)))};
}

// The width bits shift up of joined lanes.
KORVALIN_AVX2_INLINE __m256i component(const Joined& joined, u32 shift, u32 width) {
    __m256i mask = _mm256_set1_epi32(i32((u64(1) << width) - 1));
    __m256i v;
    if (shift >= 32)
        v = _mm256_srl_epi32(joined.high, count(shift - 32));
    else if (shift + width <= 32)
        v = _mm256_srl_epi32(joined.low, count(shift));
    else
        v = _mm256_or_si256(_mm256_srl_epi32(joined.low, count(shift)),
                            _mm256_sll_epi32(joined.high, count(32 - shift)));
    return _mm256_and_si256(v, mask);
}

// The single quotients step / steps, for steps = 2^w - 1 with w up to 24: the product with the
// rounded reciprocal, corrected once by its exact remainder. Over every step of every such width
// it gives the float the divider gives (the tests go through every step up to 2^12 and samples
// past it), in a fraction of the divider's time.
KORVALIN_AVX2_INLINE __m256 step_quotient(__m256i step, __m256 steps, __m256 reciprocal) {
    __m256 value = _mm256_cvtepi32_ps(step);
    __m256 quotient = product(value, reciprocal);
    return _mm256_fmadd_ps(_mm256_fnmadd_ps(quotient, steps, value), reciprocal, quotient);
}

// Rows r of objects j + r and j + r + 4 into their storages, none past the last object.
KORVALIN_AVX2_INLINE void store_value(u8* at, __m128 v, bool whole) {
    if (whole)
        _mm_storeu_ps(reinterpret_cast<f32*>(at), v);
    else
        store_three(at, v);
}

KORVALIN_AVX2_INLINE void store_rows(const __m256 row[4], u32 j, u32 n, u8* const* storages,
                                     u32 offset, bool whole) {
    if (j + 8 <= n) { // all but a run's last group: no object to skip
        for (u32 r = 0; r < 4; ++r) {
            store_value(storages[j + r] + offset, _mm256_castps256_ps128(row[r]), whole);
            store_value(storages[j + r + 4] + offset, _mm256_extractf128_ps(row[r], 1), whole);
        }
        return;
    }
    for (u32 r = 0; r < 4; ++r) {
        if (j + r < n)
            store_value(storages[j + r] + offset, _mm256_castps256_ps128(row[r]), whole);
        if (j + r + 4 < n)
            store_value(storages[j + r + 4] + offset, _mm256_extractf128_ps(row[r], 1), whole);
    }
}

} // namespace

bool available() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                            __builtin_cpu_supports("bmi2");
    return has;
}

KORVALIN_AVX2 void vector3_group(const FieldStep& step, bool whole_load, const u8* const* storages,
                                 u32 n, u64* out) {
    u32 width = step.bits;
    // As the four-lane form: an infinite range can give NaN, which the full step takes to 0.
    bool finite = step.range <= 3.4028235e38f;
    __m256 min = _mm256_set1_ps(step.min), max = _mm256_set1_ps(step.max),
           steps = _mm256_set1_ps(step.steps), half = _mm256_set1_ps(0.5f),
           range = _mm256_set1_ps(step.range);
    __m256i zero = _mm256_setzero_si256(), last = _mm256_set1_epi32(i32((u32(1) << width) - 1));
    for (u32 j = 0; j < n; j += 8) {
        __m256 v[4];
        for (u32 r = 0; r < 4; ++r)
            v[r] = _mm256_set_m128(
                load_value(storages[object_index(j, r + 4, n)] + step.offset, whole_load),
                load_value(storages[object_index(j, r, n)] + step.offset, whole_load));
        transpose(v);
        __m256i s[3];
        for (u32 k = 0; k < 3; ++k) {
            __m256 q = _mm256_div_ps(
                _mm256_sub_ps(_mm256_min_ps(_mm256_max_ps(v[k], min), max), min), range);
            __m256i t = _mm256_cvttps_epi32(_mm256_add_ps(product(q, steps), half));
            // NaN truncates to the lowest i32: below 0 goes to 0, past the last step to it.
            s[k] = finite ? t : _mm256_min_epi32(_mm256_max_epi32(t, zero), last);
        }
        __m256i low, high;
        join_three(s, zero, 0, width, low, high);
        store_joined(out + j, low, high);
    }
}

KORVALIN_AVX2 u64 quaternion_group(const FieldStep& step, const u8* const* storages, u32 n,
                                   u64* out) {
    using namespace quantize;
    u32 width = step.bits;
    __m256 bound = _mm256_set1_ps(quaternion_bound), low_bound = _mm256_set1_ps(-quaternion_bound),
           scale = _mm256_set1_ps(quaternion_scale), steps = _mm256_set1_ps(step.steps),
           half = _mm256_set1_ps(0.5f), sign = _mm256_set1_ps(-0.0f);
    __m256i one = _mm256_set1_epi32(1);
    u64 scalar = 0;
    for (u32 j = 0; j < n; j += 8) {
        __m256 q[4];
        for (u32 r = 0; r < 4; ++r)
            q[r] = _mm256_set_m128(_mm_loadu_ps(reinterpret_cast<const f32*>(
                                       storages[object_index(j, r + 4, n)] + step.offset)),
                                   _mm_loadu_ps(reinterpret_cast<const f32*>(
                                       storages[object_index(j, r, n)] + step.offset)));
        __m256 nan = _mm256_or_ps(_mm256_cmp_ps(q[0], q[1], _CMP_UNORD_Q),
                                  _mm256_cmp_ps(q[2], q[3], _CMP_UNORD_Q));
        if (_mm256_movemask_ps(nan) != 0) {
            scalar |= u64(0xff) << j;
            continue;
        }
        transpose(q);
        // Ties keep the earlier component, as in the four-lane form.
        __m256 square[4];
        for (u32 i = 0; i < 4; ++i)
            square[i] = product(q[i], q[i]);
        __m256 most =
            _mm256_max_ps(_mm256_max_ps(square[0], square[1]), _mm256_max_ps(square[2], square[3]));
        __m256 is0 = _mm256_cmp_ps(square[0], most, _CMP_EQ_OQ);
        __m256 upto1 = _mm256_or_ps(is0, _mm256_cmp_ps(square[1], most, _CMP_EQ_OQ));
        __m256 upto2 = _mm256_or_ps(upto1, _mm256_cmp_ps(square[2], most, _CMP_EQ_OQ));
        __m256i largest =
            _mm256_add_epi32(_mm256_add_epi32(_mm256_andnot_si256(_mm256_castps_si256(is0), one),
                                              _mm256_andnot_si256(_mm256_castps_si256(upto1), one)),
                             _mm256_andnot_si256(_mm256_castps_si256(upto2), one));
        __m256 c[3] = {select(is0, q[1], q[0]), select(upto1, q[2], q[1]),
                       select(upto2, q[3], q[2])};
        __m256 big = select(is0, q[0], select(upto1, q[1], select(upto2, q[2], q[3])));
        __m256 negate = _mm256_and_ps(big, sign);
        __m256i s[3];
        for (u32 k = 0; k < 3; ++k) {
            __m256 v = _mm256_min_ps(_mm256_max_ps(_mm256_xor_ps(c[k], negate), low_bound), bound);
            v = product(_mm256_add_ps(v, bound), scale);
            s[k] = _mm256_cvttps_epi32(_mm256_add_ps(product(v, steps), half));
        }
        __m256i low, high;
        join_three(s, largest, 2, width, low, high);
        store_joined(out + j, low, high);
    }
    return scalar;
}

KORVALIN_AVX2 void vector3_values(const FieldStep& step, bool whole_store, const u8* blocks,
                                  u32 stride, u32 bit, u32 n, u8* const* storages) {
    u32 width = step.bits;
    __m256 steps = _mm256_set1_ps(step.steps), per_step = _mm256_set1_ps(1.0f / step.steps),
           range = _mm256_set1_ps(step.range), min = _mm256_set1_ps(step.min);
    for (u32 j = 0; j < n; j += 8) {
        Joined joined = take_joined(blocks, stride, j, n, bit, 3 * width);
        __m256 v[4];
        for (u32 k = 0; k < 3; ++k)
            v[k] = _mm256_add_ps(
                product(step_quotient(component(joined, k * width, width), steps, per_step), range),
                min);
        v[3] = _mm256_setzero_ps();
        transpose(v);
        store_rows(v, j, n, storages, step.offset, whole_store);
    }
}

KORVALIN_AVX2 void int_values(u32 offset, u32 lowest, const u8* first, u32 stride, u32 shift,
                              u32 width, u32 n, u8* const* storages) {
    u64 mask = (u64(1) << width) - 1;
    for (u32 j = 0; j < n; ++j, first += stride) {
        u64 word;
        std::memcpy(&word, first, 8);
        u32 value = lowest + u32(word >> shift & mask);
        std::memcpy(storages[j] + offset, &value, 4);
    }
}

KORVALIN_AVX2 void pack_group(const RunLayout& layout, const u64* values, u32 n, u8* at) {
    // Field by field over the quads, so that each pass is a few operations without branches.
    __m256i words[2][64 / 4];
    u32 quads = (n + 3) / 4, stride = layout.bytes;
    for (u32 q = 0; q < quads; ++q)
        words[0][q] = words[1][q] = _mm256_setzero_si256();
    for (u32 f = 0; f < layout.fields; ++f) {
        const __m256i* value = reinterpret_cast<const __m256i*>(values + f * layout.group);
        __m256i* word = words[layout.word[f]];
        __m128i up = count(layout.shift[f]);
        for (u32 q = 0; q < quads; ++q)
            word[q] = _mm256_or_si256(word[q], _mm256_sll_epi64(_mm256_loadu_si256(value + q), up));
        if (layout.shift[f] + layout.width[f] > 64) {
            __m128i down = count(64 - layout.shift[f]);
            for (u32 q = 0; q < quads; ++q)
                words[1][q] = _mm256_or_si256(
                    words[1][q], _mm256_srl_epi64(_mm256_loadu_si256(value + q), down));
        }
    }
    // In object order: a block's last word runs into the next block, stored after it.
    for (u32 j = 0; j < n; j += 4) {
        __m256i low = words[0][j / 4], high = words[1][j / 4];
        __m128i block[4];
        if (layout.words == 1) {
            __m128i first = _mm256_castsi256_si128(low), second = _mm256_extracti128_si256(low, 1);
            block[0] = first;
            block[1] = _mm_unpackhi_epi64(first, first);
            block[2] = second;
            block[3] = _mm_unpackhi_epi64(second, second);
            for (u32 k = 0; k < 4 && j + k < n; ++k)
                _mm_storel_epi64(reinterpret_cast<__m128i*>(at + size_t(j + k) * stride), block[k]);
            continue;
        }
        __m256i even = _mm256_unpacklo_epi64(low, high), odd = _mm256_unpackhi_epi64(low, high);
        block[0] = _mm256_castsi256_si128(even);
        block[1] = _mm256_castsi256_si128(odd);
        block[2] = _mm256_extracti128_si256(even, 1);
        block[3] = _mm256_extracti128_si256(odd, 1);
        for (u32 k = 0; k < 4 && j + k < n; ++k)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(at + size_t(j + k) * stride), block[k]);
    }
}

KORVALIN_AVX2 void quaternion_values(const FieldStep& step, const u8* blocks, u32 stride, u32 bit,
                                     u32 n, u8* const* storages) {
    using namespace quantize;
    u32 width = step.bits;
    __m256 steps = _mm256_set1_ps(step.steps), per_step = _mm256_set1_ps(1.0f / step.steps);
    __m256 span = _mm256_set1_ps(quaternion_span), bound = _mm256_set1_ps(quaternion_bound),
           one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    for (u32 j = 0; j < n; j += 8) {
        Joined joined = take_joined(blocks, stride, j, n, bit, 2 + 3 * width);
        __m256i largest = _mm256_and_si256(joined.low, _mm256_set1_epi32(3));
        __m256 c[3];
        for (u32 k = 0; k < 3; ++k) {
            __m256 v = step_quotient(component(joined, 2 + k * width, width), steps, per_step);
            c[k] = _mm256_sub_ps(product(v, span), bound);
        }
        __m256 sum = _mm256_add_ps(product(c[0], c[0]), product(c[1], c[1]));
        sum = _mm256_add_ps(sum, product(c[2], c[2]));
        __m256 rest = _mm256_min_ps(_mm256_max_ps(_mm256_sub_ps(one, sum), zero), one);
        __m256 root = _mm256_sqrt_ps(rest);
        __m256 above[3];
        for (i32 i = 0; i < 3; ++i)
            above[i] = _mm256_castsi256_ps(_mm256_cmpgt_epi32(largest, _mm256_set1_epi32(i)));
        __m256 q[4] = {
            select(above[0], c[0], root),
            select(above[1], c[1], select(above[0], root, c[0])),
            select(above[2], c[2], select(above[1], root, c[1])),
            select(above[2], root, c[2]),
        };
        transpose(q);
        store_rows(q, j, n, storages, step.offset, true);
    }
}

} // namespace korvalin::wide_lanes

#else

namespace korvalin::wide_lanes {

bool available() {
    return false;
}

} // namespace korvalin::wide_lanes

#endif
