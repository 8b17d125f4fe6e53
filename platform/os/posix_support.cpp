/*
 * Turns POSIX error numbers into a message and an abort, and pairs a condition variable with
 * deadlines on the same monotonic clock.
 */
#include "platform/os/posix_support.h"

#include <cstdio>
#include <cstdlib>

namespace korvalin::os {

void check_posix(int result, const char* layer, const char* what) {
    if (result != 0) {
        std::fprintf(stderr, "%s: %s failed (%d)\n", layer, what, result);
        std::abort();
    }
}

void create_monotonic_condition(pthread_mutex_t& mutex, pthread_cond_t& condition,
                                const char* layer) {
    check_posix(pthread_mutex_init(&mutex, nullptr), layer, "mutex_init");
    pthread_condattr_t attributes;
    check_posix(pthread_condattr_init(&attributes), layer, "condattr_init");
    check_posix(pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC), layer,
                "condattr_setclock");
    check_posix(pthread_cond_init(&condition, &attributes), layer, "cond_init");
    pthread_condattr_destroy(&attributes);
}

timespec monotonic_deadline_after(uint32_t milliseconds) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Carries whole seconds out of the nanoseconds, which must stay below one billion: 1500 ms
    // after 10.7 s gives 1200000000 ns here, so the deadline is 12 s and 200000000 ns.
    long nanoseconds = now.tv_nsec + long(milliseconds % 1000) * 1000000L;
    return timespec{now.tv_sec + time_t(milliseconds / 1000) + nanoseconds / 1000000000L,
                    nanoseconds % 1000000000L};
}

} // namespace korvalin::os
