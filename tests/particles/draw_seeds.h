// seed_before: the seed whose next draw of the particles' generator (s * 1664525 + 1013904223)
// has the state s, so that a test can choose the draws a program will make. Pure.
#pragma once

#include "foundation/types.h"

namespace korvalin::test {

inline u32 seed_before(u32 s) {
    u32 inverse = 1664525u; // Newton's iteration for the inverse of an odd number mod 2^32
    for (int i = 0; i < 5; ++i)
        inverse *= 2u - 1664525u * inverse;
    return (s - 1013904223u) * inverse;
}

} // namespace korvalin::test
