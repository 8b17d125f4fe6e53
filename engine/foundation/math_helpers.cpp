/*
 * Mixes the monotonic clock and process id into a 32-bit seed, and steps a shared generator by
 * compare-and-swap.
 */
#include "foundation/math_helpers.h"

#include <ctime>
#include <unistd.h>

namespace korvalin {

u32 random_seed() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The process id sits in the upper half, so only the fold below carries it into the result.
    u64 s = u64(now.tv_sec) * 1000000007ull ^ u64(now.tv_nsec) ^ (u64(getpid()) << 32);
    return u32(s) ^ u32(s >> 32);
}

} // namespace korvalin

#include <atomic>

namespace korvalin {

namespace {
std::atomic<u32> global_random_state{0};
} // namespace

void seed_global_random(u32 seed) { global_random_state.store(seed, std::memory_order_relaxed); }

u32 global_random() {
    u32 state = global_random_state.load(std::memory_order_relaxed);
    u32 next;
    // Retrying from the reloaded state keeps two threads from taking the same step.
    do {
        next = state * 1664525u + 1013904223u;
    } while (!global_random_state.compare_exchange_weak(state, next, std::memory_order_relaxed));
    return next;
}

} // namespace korvalin
