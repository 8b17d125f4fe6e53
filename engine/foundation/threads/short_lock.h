// ShortLock: a small non-recursive lock for sections of a few dozen instructions, one atomic word.
//
// Taking a free lock is one compare-and-swap, and giving it back is one atomic subtraction. A
// thread that finds it held spins a little, reading the word before it tries again so that
// spinners do not pull its cache line away from the owner, and then sleeps on the word. The word
// counts its sleepers beside the held bit, and marks a sleeper woken and not yet running: an owner
// wakes one sleeper when it leaves some behind and none is on its way already. A lock whose
// sleepers have gone is as cheap again as one that never had any, and a busy lock does not wake a
// thread at every hand-over.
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
        u32 expected = 0;
        if (!state_.compare_exchange_strong(expected, held, std::memory_order_acquire,
                                            std::memory_order_relaxed))
            lock_contended();
    }
    bool try_lock() {
        u32 state = state_.load(std::memory_order_relaxed);
        return (state & held) == 0 &&
               state_.compare_exchange_strong(state, state | held, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void unlock() {
        u32 state = state_.fetch_sub(held, std::memory_order_release) - held;
        if (state >= sleeper && (state & woken) == 0)
            wake_one(state);
    }

private:
    // The held bit, the woken bit, and one sleeper in the rest of the word.
    static constexpr u32 held = 1;
    static constexpr u32 woken = 2;
    static constexpr u32 sleeper = 4;

    void lock_contended();
    void wake_one(u32 state);

    std::atomic<u32> state_{0};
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
