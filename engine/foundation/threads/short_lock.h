// ShortLock: a small non-recursive lock for sections of a few dozen instructions, one atomic word.
//
// Taking a free lock is one compare-and-swap, and giving it back without waiters is one exchange.
// A thread that finds it held spins a little, reading the word before it tries again so that
// spinners do not pull its cache line away from the owner, and then sleeps on the word; the
// owner wakes one sleeper when it gives the lock back.
//
// The owner constructs and destroys it; any thread may take it. It is not re-entrant: a thread
// that holds it and takes it again waits for itself forever, so it guards only code that calls
// nothing that could come back for the same lock. It cannot fail. ShortLockHold holds it for a
// scope.
#pragma once

#include "foundation/types.h"

#include <atomic>

namespace korvalin {

class ShortLock {
public:
    ShortLock() = default;
    ShortLock(const ShortLock&) = delete;
    ShortLock& operator=(const ShortLock&) = delete;

    void lock() {
        u32 expected = free;
        if (!state_.compare_exchange_strong(expected, held, std::memory_order_acquire,
                                            std::memory_order_relaxed))
            lock_contended();
    }
    bool try_lock() {
        u32 expected = free;
        return state_.load(std::memory_order_relaxed) == free &&
               state_.compare_exchange_strong(expected, held, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void unlock() {
        if (state_.exchange(free, std::memory_order_release) == held_with_sleepers)
            wake_one();
    }

private:
    static constexpr u32 free = 0;
    static constexpr u32 held = 1;
    static constexpr u32 held_with_sleepers = 2;

    void lock_contended();
    void wake_one();

    std::atomic<u32> state_{free};
};

class ShortLockHold {
public:
    explicit ShortLockHold(ShortLock& lock) : lock_(lock) { lock_.lock(); }
    ~ShortLockHold() { lock_.unlock(); }
    ShortLockHold(const ShortLockHold&) = delete;
    ShortLockHold& operator=(const ShortLockHold&) = delete;

private:
    ShortLock& lock_;
};

} // namespace korvalin
