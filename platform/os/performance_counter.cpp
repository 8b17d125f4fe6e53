#include "platform/os/performance_counter.h"

#include <ctime>

namespace korvalin::os {

uint64_t performance_counter() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
}

uint64_t performance_frequency() { return 1000000000ull; }

} // namespace korvalin::os
