#include "foundation/threads/short_lock.h"

#include "foundation/threads/cpu_relax.h"
#include "platform/os/address_wait.h"

namespace korvalin {

namespace {

// Long enough to outlast a short section whose owner is running, short enough that a thread
// whose owner was preempted soon gives its core back.
constexpr u32 spin_rounds = 100;

} // namespace

void ShortLock::lock_contended() {
    for (u32 round = 0; round < spin_rounds; ++round) {
        if (state_.load(std::memory_order_relaxed) == free) {
            u32 expected = free;
            if (state_.compare_exchange_weak(expected, held, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return;
        }
        cpu_relax();
    }
    // From here on the lock is taken as "held with sleepers", since this thread cannot tell
    // whether others sleep too; the cost is at most one wake with nobody to wake.
    while (state_.exchange(held_with_sleepers, std::memory_order_acquire) != free)
        os::wait_on_address(state_, held_with_sleepers);
}

void ShortLock::wake_one() {
    os::wake_by_address_single(state_);
}

} // namespace korvalin
