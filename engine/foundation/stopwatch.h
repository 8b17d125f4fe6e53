// The monotonic counter that the engine's stopwatches read, and the stopwatch itself. The
// process reads the platform's performance counter until the application installs its machine's;
// a test installs one that moves only when told, so that ping timers, session clocks and ping
// threads are stepped without a single sleep.
//
// The installed source must outlive every reader; install it on the main thread before the
// threads that read it start (or while none of them reads). Reads may come from any thread, so a
// source answers from any thread. Nothing fails.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class TickSource {
public:
    virtual ~TickSource() = default;
    // Ticks of a monotonic counter, and their number per second (never 0).
    virtual u64 ticks();
    virtual u64 ticks_per_second();
};

TickSource& tick_source();
// Installs source (null puts the platform's counter back) and returns the one installed before.
TickSource* set_tick_source(TickSource* source);

// A restartable stopwatch: the seconds from the tick stamp to now, and now becomes the stamp. The
// first call on a zeroed stamp only starts it; what it returns means nothing.
f64 timer_elapsed_seconds(u64& stamp);

} // namespace korvalin
