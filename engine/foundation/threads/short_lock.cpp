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
        u32 state = state_.load(std::memory_order_relaxed);
        if ((state & held) == 0 &&
            state_.compare_exchange_weak(state, state | held, std::memory_order_acquire,
                                         std::memory_order_relaxed))
            return;
        cpu_relax();
    }
    // Counted as a sleeper from here until the lock is taken.
    u32 state = state_.fetch_add(sleeper, std::memory_order_relaxed) + sleeper;
    bool woke = false;
    for (;;) {
        if ((state & held) == 0) {
            // A thread that was woken takes the woken mark with it, so that the next owner wakes
            // the next sleeper.
            u32 next = ((state - sleeper) | held) & (woke ? ~woken : ~0u);
            if (state_.compare_exchange_weak(state, next, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return;
            continue;
        }
        // Nobody sleeps with the woken mark set: left set, it would keep every later owner from
        // waking anyone. Cleared here, whoever it was meant for, the worst it costs is a wake too
        // many.
        if (state & woken) {
            if (!state_.compare_exchange_weak(state, state & ~woken, std::memory_order_relaxed,
                                              std::memory_order_relaxed))
                continue;
            state &= ~woken;
        }
        // Returns at once when the word moved since it was read.
        os::wait_on_address(state_, state);
        woke = true;
        state = state_.load(std::memory_order_relaxed);
    }
}

// Only while sleepers are left, nobody holds the lock (a new owner wakes one when it gives the
// lock back) and no woken sleeper is on its way.
void ShortLock::wake_one(u32 state) {
    while (state >= sleeper && (state & (held | woken)) == 0) {
        if (state_.compare_exchange_weak(state, state | woken, std::memory_order_relaxed,
                                         std::memory_order_relaxed)) {
            os::wake_by_address_single(state_);
            return;
        }
    }
}

} // namespace korvalin
