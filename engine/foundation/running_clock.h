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

namespace korvalin {

struct RunningClock {
    f64 now = 0;

    void step(f64 seconds) { now += seconds; }
    // Seconds from `then` to now, and from now to `then`.
    f32 since(f64 then) const { return f32(now - then); }
    f32 until(f64 then) const { return f32(then - now); }
};

// A running time as seconds from `epoch`, for fields that hold an f32.
inline f32 relative_to(f64 time, f64 epoch) { return f32(time - epoch); }

} // namespace korvalin
