// Random floats for the field encoders' tests: any bit pattern, or values inside and at the edges
// of a range, past them, NaN, infinities, zeros and denormals. Drawn from the caller's generator,
// so a test's seed gives the same values every run.
#pragma once

#include "foundation/types.h"

#include <bit>
#include <cmath>
#include <random>

namespace korvalin::test {

inline f32 any_float_bits(std::mt19937& random) {
    return std::bit_cast<f32>(u32(random()));
}

inline f32 edge_float(std::mt19937& random, f32 lo, f32 hi) {
    std::uniform_real_distribution<f32> inside(lo, hi);
    switch (random() % 12) {
    case 0:
        return lo;
    case 1:
        return hi;
    case 2:
        return std::nextafter(random() % 2 ? lo : hi, random() % 2 ? -INFINITY : INFINITY);
    case 3:
        return NAN;
    case 4:
        return random() % 2 ? INFINITY : -INFINITY;
    case 5:
        return random() % 2 ? 0.0f : -0.0f;
    case 6:
        return std::bit_cast<f32>(u32(random() % 0x800000 | (random() % 2) << 31));
    case 7:
        return any_float_bits(random);
    case 8:
        return inside(random) * 1.25f;
    default:
        return inside(random);
    }
}

} // namespace korvalin::test
