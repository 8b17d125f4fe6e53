// InputClock: the time the input subsystem's own threads wait and measure with. The process uses
// the real clock; a test installs one that advances only when told, so that polling intervals and
// time-outs are stepped without a single sleep.
//
// The installed clock must outlive every thread that uses it; install it before those threads
// start. Callable from any thread. Nothing fails.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class InputClock {
public:
    virtual ~InputClock() = default;
    virtual void sleep_milliseconds(u32 milliseconds);
    // Milliseconds on a monotonic clock.
    virtual u64 now_milliseconds();
};

InputClock& input_clock();
// Installs clock (null puts the real one back) and returns the one installed before.
InputClock* set_input_clock(InputClock* clock);

} // namespace korvalin
