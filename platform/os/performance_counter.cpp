/*
 * Reads the monotonic clock as a single nanosecond count, optionally while the calling thread is
 * confined to chosen processors.
 */
#include "platform/os/performance_counter.h"

#include <ctime>
#include <pthread.h>
#include <sched.h>

namespace korvalin::os {

uint64_t performance_counter() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
}

uint64_t performance_frequency() {
    return 1000000000ull;
}

uint64_t performance_counter_pinned(uint64_t affinity_mask) {
    cpu_set_t previous;
    // The old mask must be known before it is changed, or it could not be restored.
    if (affinity_mask == 0 ||
        pthread_getaffinity_np(pthread_self(), sizeof previous, &previous) != 0)
        return performance_counter();
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    // Mask 5 (bits 0 and 2) selects processors 0 and 2; processors above 63 cannot be named.
    for (int cpu = 0; cpu < 64; ++cpu) {
        if (affinity_mask & (uint64_t(1) << cpu))
            CPU_SET(cpu, &pinned);
    }
    if (pthread_setaffinity_np(pthread_self(), sizeof pinned, &pinned) != 0)
        return performance_counter();
    uint64_t now = performance_counter();
    pthread_setaffinity_np(pthread_self(), sizeof previous, &previous);
    return now;
}

} // namespace korvalin::os
