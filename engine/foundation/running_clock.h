// Running time for things that live as long as the process: a World, a game session, a sound
// scape, a particle effect. The clock is the sum of the frame steps it is given, held in f64, so
// that it keeps time to well under a microsecond a second for years of frames at 240 Hz; an f32 sum
// rounds each step to the sum's precision, runs fast or slow within hours and stops within days.
//
// Times the clock hands out are f64 seconds from its start. Differences are taken in f64 and
// narrowed afterwards (`since`, `until`), so an f32 interval stays exact however long the clock
// has run. Where a stored layout or a script gives a time only an f32, store the time relative to
// an epoch the owner moves on now and then (`relative_to`).
//
// A plain value: the owner steps it on its own thread; nothing fails.
#pragma once

#include "foundation/types.h"

#include <cmath>

namespace korvalin {

struct RunningClock {
    f64 now = 0;

    void step(f64 seconds) { now += seconds; }
    // Seconds from `then` to now, and from now to `then`.
    f32 since(f64 then) const { return f32(now - then); }
    f32 until(f64 then) const { return f32(then - now); }
};

// A running time as seconds from `epoch`, for fields that hold an f32.
inline f32 relative_to(f64 time, f64 epoch) {
    return f32(time - epoch);
}

// The running time handed to programs whose inputs give it an f32: shaders, particle update
// programs and vector-field programs. An f32 of the full time counts in quarter seconds after
// weeks, so programs see it modulo half an hour, in [1800, 3600) s once the first hour has passed:
// fine to an eighth of a millisecond. What programs do with the time keeps working across the
// move back:
// - it never falls below half an hour again, so a program that waits out its first seconds or
//   minutes stays past them;
// - 1800 s is 2^3 3^2 5^2 s, a whole number of every period a program is likely to be written
//   with (wander periods, wind frequencies, the periods of a sine), so those carry on unbroken;
//   other periods jump once per half hour.
// A program that grows with the time without bound (an offset of time x speed) starts over.
inline f32 program_time(f64 seconds) {
    constexpr f64 span = 1800.0;
    if (seconds < 2.0 * span)
        return f32(seconds);
    return relative_to(seconds, span * (std::floor(seconds / span) - 1.0));
}

} // namespace korvalin
