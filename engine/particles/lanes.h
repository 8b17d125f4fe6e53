// Lanes: four f32 lanes (x, y, z, w) as the programs of particles and vector fields work on them,
// in SSE2 registers on x86-64 and as plain arrays elsewhere. Both paths round alike: every
// operation is the same IEEE operation per lane, and dot sums (x + y) + (z + w) on both.
//
// Aligned loads and stores want 16-byte aligned addresses. Pure functions; any thread.
#pragma once

#include "foundation/types.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define KORVALIN_LANES_SSE2 1
#endif

namespace korvalin {

#if KORVALIN_LANES_SSE2
struct Lanes {
    __m128 v;
};
inline Lanes load_lanes(const f32* at) {
    return {_mm_load_ps(at)};
}
inline Lanes load_lanes_unaligned(const void* at) {
    return {_mm_loadu_ps(static_cast<const f32*>(at))};
}
inline void store_lanes(f32* at, Lanes a) {
    _mm_store_ps(at, a.v);
}
inline Lanes splat_lanes(f32 value) {
    return {_mm_set1_ps(value)};
}
inline Lanes make_lanes(f32 x, f32 y, f32 z, f32 w) {
    return {_mm_setr_ps(x, y, z, w)};
}
inline Lanes operator+(Lanes a, Lanes b) {
    return {_mm_add_ps(a.v, b.v)};
}
inline Lanes operator-(Lanes a, Lanes b) {
    return {_mm_sub_ps(a.v, b.v)};
}
inline Lanes operator*(Lanes a, Lanes b) {
    return {_mm_mul_ps(a.v, b.v)};
}
inline Lanes operator/(Lanes a, Lanes b) {
    return {_mm_div_ps(a.v, b.v)};
}
// The four-lane dot product in every lane.
inline Lanes dot_lanes(Lanes a, Lanes b) {
    __m128 m = _mm_mul_ps(a.v, b.v);
    __m128 pairs = _mm_add_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
    return {_mm_add_ps(pairs, _mm_shuffle_ps(pairs, pairs, _MM_SHUFFLE(1, 0, 3, 2)))};
}
// The cross product of x, y, z; w is 0.
inline Lanes cross_lanes(Lanes a, Lanes b) {
    __m128 a_yzx = _mm_shuffle_ps(a.v, a.v, _MM_SHUFFLE(3, 0, 2, 1));
    __m128 b_zxy = _mm_shuffle_ps(b.v, b.v, _MM_SHUFFLE(3, 1, 0, 2));
    __m128 a_zxy = _mm_shuffle_ps(a.v, a.v, _MM_SHUFFLE(3, 1, 0, 2));
    __m128 b_yzx = _mm_shuffle_ps(b.v, b.v, _MM_SHUFFLE(3, 0, 2, 1));
    __m128 xyz = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
    return {_mm_and_ps(_mm_sub_ps(_mm_mul_ps(a_yzx, b_zxy), _mm_mul_ps(a_zxy, b_yzx)), xyz)};
}
// Per lane: b where a > 0, else 0.
inline Lanes select_positive_lanes(Lanes a, Lanes b) {
    return {_mm_and_ps(_mm_cmpgt_ps(a.v, _mm_setzero_ps()), b.v)};
}
inline Lanes sqrt_lanes(Lanes a) {
    return {_mm_sqrt_ps(a.v)};
}
inline void lanes_to(f32* out, Lanes a) {
    _mm_storeu_ps(out, a.v);
}
#else
struct Lanes {
    f32 v[4];
};
inline Lanes load_lanes(const f32* at) {
    return {{at[0], at[1], at[2], at[3]}};
}
inline Lanes load_lanes_unaligned(const void* at) {
    Lanes a;
    std::memcpy(a.v, at, sizeof a.v);
    return a;
}
inline void store_lanes(f32* at, Lanes a) {
    std::memcpy(at, a.v, sizeof a.v);
}
inline Lanes splat_lanes(f32 value) {
    return {{value, value, value, value}};
}
inline Lanes make_lanes(f32 x, f32 y, f32 z, f32 w) {
    return {{x, y, z, w}};
}
#define KORVALIN_LANEWISE(op)                                                                      \
    inline Lanes operator op(Lanes a, Lanes b) {                                                   \
        return {{a.v[0] op b.v[0], a.v[1] op b.v[1], a.v[2] op b.v[2], a.v[3] op b.v[3]}};         \
    }
KORVALIN_LANEWISE(+)
KORVALIN_LANEWISE(-)
KORVALIN_LANEWISE(*)
KORVALIN_LANEWISE(/)
#undef KORVALIN_LANEWISE
inline Lanes dot_lanes(Lanes a, Lanes b) {
    f32 sum = (a.v[0] * b.v[0] + a.v[1] * b.v[1]) + (a.v[2] * b.v[2] + a.v[3] * b.v[3]);
    return splat_lanes(sum);
}
inline Lanes cross_lanes(Lanes a, Lanes b) {
    return {{a.v[1] * b.v[2] - a.v[2] * b.v[1], a.v[2] * b.v[0] - a.v[0] * b.v[2],
             a.v[0] * b.v[1] - a.v[1] * b.v[0], 0.0f}};
}
inline Lanes select_positive_lanes(Lanes a, Lanes b) {
    Lanes r;
    for (int i = 0; i < 4; ++i)
        r.v[i] = a.v[i] > 0.0f ? b.v[i] : 0.0f;
    return r;
}
inline Lanes sqrt_lanes(Lanes a) {
    return {{std::sqrt(a.v[0]), std::sqrt(a.v[1]), std::sqrt(a.v[2]), std::sqrt(a.v[3])}};
}
inline void lanes_to(f32* out, Lanes a) {
    std::memcpy(out, a.v, sizeof a.v);
}
#endif

// The sine of each lane: no four-lane sine exists in SSE2, so it goes lane by lane.
inline Lanes sin_lanes(Lanes a) {
    alignas(16) f32 v[4];
    lanes_to(v, a);
    return make_lanes(std::sin(v[0]), std::sin(v[1]), std::sin(v[2]), std::sin(v[3]));
}

} // namespace korvalin
