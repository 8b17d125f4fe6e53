// GarbageCollectionTuning: the per-frame budget of the Lua collector. The collector runs only
// inside step (once per frame, before the script's update) and in full collections; step gives
// it a time budget that grows with the garbage, judged by the memory in use against the live
// memory, over the current collector cycle and the one before.
//
// Lives inside LuaEnvironment; main thread only; nothing here fails.
//
// Debian's LuaJIT keeps no live-memory estimate that the API can read, so this one is
// approximated: the memory in use right after a step finishes a cycle, or after a full
// collection (0 until the first cycle ends, which gives the minimum budget).
#pragma once

#include "foundation/types.h"

#include <lua.hpp>

namespace korvalin {

// The performance counter step reads; tests give their own.
struct PerformanceClock {
    u64 (*counter)(void* user) = nullptr;
    u64 (*frequency)(void* user) = nullptr;
    void* user = nullptr;
};

// The operating system's counter.
PerformanceClock system_performance_clock();

struct GarbageCollectionTuning {
    // Keys of configure, in field order from acceptable_garbage on.
    enum Key : i32 {
        acceptable_garbage_key = 0,
        maximum_garbage_key = 1,
        force_full_collect_level_key = 2,
        minimum_collect_time_key = 3,
        maximum_collect_time_key = 4,
    };
    static constexpr i32 no_estimate = 0x7FFFFFFF;
    static constexpr u32 max_steps = 5000;

    lua_State* L = nullptr;
    i32 peak = 0; // KB in use, highest since the last finished cycle
    i32 previous_peak = 0;
    i32 lowest_estimate = no_estimate; // KB live, lowest since the last finished cycle
    i32 previous_lowest_estimate = no_estimate;
    f32 acceptable_garbage = 0.1f;
    f32 maximum_garbage = 0.5f;
    f32 force_full_collect_level = 1.0f;
    f32 minimum_collect_time = 0.5f;  // ms
    f32 maximum_collect_time = 10.0f; // ms
    i32 estimate = 0;                 // KB, see above
    PerformanceClock clock = system_performance_clock();

    // Steps the collector for this frame's budget, then stops it until the next call.
    void step();
    // A full cycle now (also at shutdown); the cycle measurements start again.
    void full_collect();
    // Sets the value of a key; other keys are ignored.
    void configure(i32 key, f32 value);

private:
    void cycle_finished();
};

} // namespace korvalin
