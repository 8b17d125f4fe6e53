// Stands in for QueryPerformanceCounter and QueryPerformanceFrequency: a monotonic tick count
// and its ticks per second.
//
// Callable from any thread; nothing here fails.
#pragma once

#include <cstdint>

namespace korvalin::os {

// CLOCK_MONOTONIC in nanoseconds.
uint64_t performance_counter();
uint64_t performance_frequency();
// The same read with the calling thread pinned to the processors of affinity_mask (bit n for
// processor n) and its own mask restored afterwards; 0, or a mask the system refuses, reads
// unpinned.
uint64_t performance_counter_pinned(uint64_t affinity_mask);

} // namespace korvalin::os
