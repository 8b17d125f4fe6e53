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

// The IEEE single quotients step / b of whole-number steps below 2^24, with reciprocal = 1.0 / b
// in double: the divider takes several cycles a vector, these operations one each, and a vector
// form that divides and takes a root already keeps it busy. The double product lies within 2^-52
// of the exact quotient, and a quotient of two floats never lies within 2^-50 of a point where
// float rounding turns (a - m * b for a midpoint m is a whole number of units of a's last place
// or finer, never zero), so rounding the product gives the quotient.
inline __m128 step_quotient_lanes(__m128i step, __m128d reciprocal) {
    __m128d low = _mm_mul_pd(_mm_cvtepi32_pd(step), reciprocal);
    __m128d high =
        _mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(step, _MM_SHUFFLE(1, 0, 3, 2))), reciprocal);
    return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
}

} // namespace korvalin::lanes

#endif
