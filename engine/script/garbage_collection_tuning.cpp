/*
 * Turns the highest memory use and the lowest live estimate, over the current collector cycle and
 * the one before, into a time budget, and spends it on collector steps. Each cycle that ends, by
 * steps or by a full collection, passes through cycle_finished, which moves the measurements back
 * by one cycle.
 */
#include "script/garbage_collection_tuning.h"

#include "platform/os/performance_counter.h"

namespace korvalin {

PerformanceClock system_performance_clock() {
    PerformanceClock clock;
    clock.counter = [](void*) -> u64 { return os::performance_counter(); };
    clock.frequency = [](void*) -> u64 { return os::performance_frequency(); };
    return clock;
}

void GarbageCollectionTuning::cycle_finished() {
    previous_peak = peak;
    peak = 0;
    previous_lowest_estimate = lowest_estimate;
    lowest_estimate = no_estimate;
    estimate = lua_gc(L, LUA_GCCOUNT, 0);
}

void GarbageCollectionTuning::step() {
    i32 count = lua_gc(L, LUA_GCCOUNT, 0);
    if (count > peak)
        peak = count;
    if (estimate < lowest_estimate)
        lowest_estimate = estimate;

    i32 lowest =
        lowest_estimate < previous_lowest_estimate ? lowest_estimate : previous_lowest_estimate;
    f32 live = f32(lowest);
    f32 highest = f32(peak > previous_peak ? peak : previous_peak);
    // With the default settings, 1000 KB live and a peak of 1400 KB give ratio 1.4, garbage 0.3
    // and g 0.6, so the budget is 0.4 * 0.5 + 0.6 * 10 = 6.2 ms. A live estimate of 0 gives
    // negative garbage and so the minimum budget.
    f32 ratio = live == 0 ? 0.0f : highest / live;
    f32 garbage = ratio - 1.0f - acceptable_garbage;
    if (garbage > force_full_collect_level)
        full_collect();

    f32 g = garbage / maximum_garbage;
    f32 budget = (1.0f - g) * minimum_collect_time + g * maximum_collect_time;
    if (budget > maximum_collect_time)
        budget = maximum_collect_time;
    else if (!(budget >= minimum_collect_time)) // also a budget that is not a number
        budget = minimum_collect_time;

    u64 frequency = clock.frequency(clock.user);
    u64 start = clock.counter(clock.user);
    u64 deadline = start + u64(budget * 0.001f * f32(frequency));
    u32 steps = 0;
    // At least one step runs, however small the budget; max_steps bounds the loop should the clock
    // stand still.
    do {
        if (lua_gc(L, LUA_GCSTEP, 0) == 1)
            cycle_finished();
        ++steps;
    } while (steps < max_steps && clock.counter(clock.user) <= deadline);
    // A step arms the collector's allocation threshold again, so without this stop it would also
    // run during the script's own allocations.
    lua_gc(L, LUA_GCSTOP, 0);
}

void GarbageCollectionTuning::full_collect() {
    lua_gc(L, LUA_GCCOLLECT, 0);
    cycle_finished();
}

void GarbageCollectionTuning::configure(i32 key, f32 value) {
    switch (key) {
    case acceptable_garbage_key:
        acceptable_garbage = value;
        break;
    case maximum_garbage_key:
        maximum_garbage = value;
        break;
    case force_full_collect_level_key:
        force_full_collect_level = value;
        break;
    case minimum_collect_time_key:
        minimum_collect_time = value;
        break;
    case maximum_collect_time_key:
        maximum_collect_time = value;
        break;
    default:
        break;
    }
}

} // namespace korvalin
