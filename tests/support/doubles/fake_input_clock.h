// An input clock that never waits: a sleep moves its time on at once. Installed while it lives,
// so polling threads step as fast as the test lets them.
#pragma once

#include "input/input_clock.h"

#include <atomic>

namespace korvalin::test {

struct FakeInputClock final : InputClock {
    FakeInputClock() : previous(set_input_clock(this)) {}
    ~FakeInputClock() override { set_input_clock(previous); }
    FakeInputClock(const FakeInputClock&) = delete;
    FakeInputClock& operator=(const FakeInputClock&) = delete;

    void sleep_milliseconds(u32 milliseconds) override { now += milliseconds; }
    u64 now_milliseconds() override { return now; }

    std::atomic<u64> now{0};
    InputClock* previous;
};

} // namespace korvalin::test
