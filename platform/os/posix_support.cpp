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

timespec monotonic_deadline_after(uint32_t milliseconds) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long nanoseconds = now.tv_nsec + long(milliseconds % 1000) * 1000000L;
    return timespec{now.tv_sec + time_t(milliseconds / 1000) + nanoseconds / 1000000000L,
                    nanoseconds % 1000000000L};
}

} // namespace korvalin::os
