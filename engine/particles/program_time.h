// The running time that particle UPDATE programs (`time`) and vector-field programs ("time", "t")
// are handed. Their ABI and blobs give it an f32, which holds a frame's step exactly only while
// the time is small: an effect or a field entry may run for weeks, where an f32 of the full time
// counts in quarter seconds. So the full time stays in f64 with its owner, and programs see it
// modulo half an hour, in [1800, 3600) s once the first hour has passed: fine to an eighth of a
// millisecond. What programs do with the time keeps working across the move back:
// - it never falls below half an hour again, so a program that waits out its first seconds or
//   minutes stays past them;
// - 1800 s is 2^3 3^2 5^2 s, a whole number of every period an effect is likely to be written
//   with (wander periods, wind frequencies, the periods of sin in a field program), so those
//   carry on unbroken; other periods jump once per half hour, as a wander offset does anyway.
// A program that grows with the time without bound (an offset of time x speed) starts over.
#pragma once

#include "foundation/running_clock.h"

#include <cmath>

namespace korvalin {

inline f32 program_time(f64 seconds) {
    constexpr f64 span = 1800.0;
    if (seconds < 2.0 * span)
        return f32(seconds);
    return relative_to(seconds, span * (std::floor(seconds / span) - 1.0));
}

} // namespace korvalin
