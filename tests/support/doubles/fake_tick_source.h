// A tick source that moves only when the test says: one tick per microsecond. Installed while it
// lives, so every stopwatch of the engine reads it.
#pragma once

#include "foundation/stopwatch.h"

#include <atomic>

namespace korvalin::test {

struct FakeTickSource final : TickSource {
    FakeTickSource() : previous(set_tick_source(this)) {}
    ~FakeTickSource() override { set_tick_source(previous); }
    FakeTickSource(const FakeTickSource&) = delete;
    FakeTickSource& operator=(const FakeTickSource&) = delete;

    u64 ticks() override { return now; }
    u64 ticks_per_second() override { return 1000000; }
    void advance(double seconds) { now += u64(seconds * 1e6 + 0.5); }

    std::atomic<u64> now{1000000};
    TickSource* previous;
};

} // namespace korvalin::test
