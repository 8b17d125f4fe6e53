// Four-lane forms of the quantisation in bit_stream.h's namespace quantize, shared by the object
// encoders (field_encoding.cpp) and the run encoders (field_run.cpp). Every lane does the IEEE
// operations of the scalar forms in their order (nothing reordered or fused), so steps and values
// are the same bit for bit. SSE2 only: the baseline of every x86-64 machine.
//
// Pure functions of their arguments; nothing fails. Storage pointers need no alignment.
#pragma once

#include "foundation/types.h"
#include "foundation/unaligned.h"

#if defined(__SSE2__)
#include <emmintrin.h>

namespace korvalin::lanes {

// A VECTOR3's components in lanes 0 to 2 (lane 3 zero), reading only its 12 bytes.
inline __m128 load_three(const u8* at) {
    __m128 xy = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)));
    __m128 z = _mm_castsi128_ps(_mm_cvtsi32_si128(load_unaligned<i32>(at + 8)));
    return _mm_movelh_ps(xy, z);
}

// Lanes 0 to 2 into a VECTOR3's 12 bytes, and nothing past them.
inline void store_three(u8* at, __m128 v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(at), _mm_castps_si128(v));
    store_unaligned(at + 8, _mm_cvtsi128_si32(_mm_castps_si128(_mm_movehl_ps(v, v))));
}

// quantize::step of each lane, which holds q + 0.5 for a step of at most 2^30: truncation, with
// NaN (which truncates to the lowest i32) and what lies below 0 taken to 0, and a value past the
// last step to the last.
inline __m128i step_lanes(__m128 q, u32 bits) {
    __m128i last = _mm_set1_epi32(i32((u32(1) << bits) - 1));
    __m128i t = _mm_cvttps_epi32(q);
    t = _mm_andnot_si128(_mm_srai_epi32(t, 31), t);
    __m128i over = _mm_cmpgt_epi32(t, last);
    return _mm_or_si128(_mm_andnot_si128(over, t), _mm_and_si128(over, last));
}

// quantize::float_step of each lane: NaN and what lies below min to min (max_ps gives its second
// operand unless the first is larger), then what lies above max to max.
inline __m128i float_step_lanes(__m128 v, f32 min, f32 max, f32 range, f32 steps, u32 bits) {
    v = _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(min)), _mm_set1_ps(max));
    __m128 q = _mm_div_ps(_mm_sub_ps(v, _mm_set1_ps(min)), _mm_set1_ps(range));
    return step_lanes(_mm_add_ps(_mm_mul_ps(q, _mm_set1_ps(steps)), _mm_set1_ps(0.5f)), bits);
}

// quantize::float_value of each lane (steps below 2^24, exact as floats).
inline __m128 float_value_lanes(__m128i step, f32 min, f32 range, f32 steps) {
    __m128 v = _mm_div_ps(_mm_cvtepi32_ps(step), _mm_set1_ps(steps));
    return _mm_add_ps(_mm_mul_ps(v, _mm_set1_ps(range)), _mm_set1_ps(min));
}

} // namespace korvalin::lanes

#endif
