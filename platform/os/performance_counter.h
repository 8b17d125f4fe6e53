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

} // namespace korvalin::os
