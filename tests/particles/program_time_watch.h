// ProgramTimeWatch: follows a time that programs are handed, one reading a frame, for tests of
// effects and fields that have run for days. It keeps how far a frame's advance strayed from the
// frame's step at worst, the time advanced in all and the least time seen. The time may move
// back by half an hour at once (program_time in foundation/running_clock.h); such a frame advances
// by its step plus that.
#pragma once

#include "foundation/types.h"

#include <algorithm>
#include <cmath>

namespace korvalin::test {

struct ProgramTimeWatch {
    explicit ProgramTimeWatch(f32 first) : last(first), least(first) {}

    void next(f32 seen, f32 dt) {
        f64 advance = f64(seen) - f64(last);
        if (advance < 0.0)
            advance += 1800.0;
        worst = std::max(worst, std::fabs(advance - f64(dt)));
        total += advance;
        least = std::min(least, seen);
        last = seen;
    }

    f32 last;
    f32 least;
    f64 worst = 0.0;
    f64 total = 0.0;
};

} // namespace korvalin::test
