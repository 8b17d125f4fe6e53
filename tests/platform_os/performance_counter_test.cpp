/*
 * Checks that a counter read pinned to a processor mask never falls behind an earlier read and
 * leaves the thread's own affinity mask as it was.
 */
#include "platform/os/performance_counter.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

namespace korvalin::os {
namespace {

cpu_set_t current_affinity() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof set, &set), 0);
    return set;
}

TEST(PerformanceCounter, PinnedReadKeepsTheClockAndGivesTheThreadItsMaskBack) {
    cpu_set_t before = current_affinity();
    int first = 0;
    // Finds the lowest processor this thread may use, so the first mask is one the system can
    // accept: with 2 and 3 allowed, first is 2 and the mask is 4.
    while (!CPU_ISSET(first, &before))
        ++first;
    uint64_t previous = performance_counter();
    // Processor 63 is absent on most machines: a mask the system refuses reads unpinned.
    for (uint64_t mask : {uint64_t(1) << first, uint64_t(1) << 63, uint64_t(0)}) {
        uint64_t now = performance_counter_pinned(mask);
        EXPECT_GE(now, previous) << mask;
        previous = now;
        cpu_set_t after = current_affinity();
        EXPECT_TRUE(CPU_EQUAL(&before, &after)) << mask;
    }
}

} // namespace
} // namespace korvalin::os
