#include "input/input_clock.h"

#include "platform/os/performance_counter.h"
#include "platform/os/process.h"

#include <atomic>

namespace korvalin {

namespace {

// Never destroyed: a fatal error on the main thread exits through the C runtime while the input
// threads may still wait on the clock, and they must not find it destroyed.
union ImmortalClock {
    ImmortalClock() : clock() {}
    ~ImmortalClock() {}
    InputClock clock;
};
ImmortalClock real;
InputClock& real_clock = real.clock;
std::atomic<InputClock*> installed{&real_clock};

} // namespace

void InputClock::sleep_milliseconds(u32 milliseconds) {
    os::sleep_milliseconds(milliseconds);
}

u64 InputClock::now_milliseconds() {
    return os::performance_counter() / 1000000u;
}

InputClock& input_clock() {
    return *installed.load(std::memory_order_acquire);
}

InputClock* set_input_clock(InputClock* clock) {
    return installed.exchange(clock ? clock : &real_clock, std::memory_order_acq_rel);
}

} // namespace korvalin
