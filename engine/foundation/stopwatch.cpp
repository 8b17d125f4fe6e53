/*
 * Sends every tick read through one atomic pointer, which starts at the platform's counter and can
 * be swapped.
 */
#include "foundation/stopwatch.h"

#include "platform/os/performance_counter.h"

#include <atomic>

namespace korvalin {

namespace {

TickSource platform_ticks;
std::atomic<TickSource*> installed{&platform_ticks};

} // namespace

u64 TickSource::ticks() {
    return os::performance_counter();
}

u64 TickSource::ticks_per_second() {
    return os::performance_frequency();
}

TickSource& tick_source() {
    return *installed.load(std::memory_order_acquire);
}

TickSource* set_tick_source(TickSource* source) {
    TickSource* previous = installed.exchange(source ? source : &platform_ticks);
    // Null stands for the platform's source, so the result can be passed back to restore what was
    // installed.
    return previous == &platform_ticks ? nullptr : previous;
}

f64 timer_elapsed_seconds(u64& stamp) {
    TickSource& source = tick_source();
    u64 now = source.ticks();
    // Subtracts as integers first, so large counter values lose no precision.
    f64 seconds = f64(now - stamp) / f64(source.ticks_per_second());
    stamp = now;
    return seconds;
}

} // namespace korvalin
