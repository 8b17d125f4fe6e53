// WakeWord: one thread sleeps until another tells it that something it may want has changed.
//
// The word counts notifications. The sleeper reads it, tests its own condition, and sleeps only
// while the word still holds what it read, so a notification between the test and the sleep is
// never lost. A notification costs one atomic add, and a system call only when the thread really
// sleeps; that is what makes a spinning waiter cheap to notify.
//
// The owner constructs and destroys it; one thread waits on it at a time, any thread notifies.
// Waits may return spuriously (the caller tests again). Nothing fails.
#pragma once

#include "foundation/types.h"
#include "platform/os/address_wait.h"

#include <atomic>

namespace korvalin {

class WakeWord {
public:
    u32 read() const { return value_.load(std::memory_order_acquire); }
    bool changed_since(u32 seen) const { return value_.load(std::memory_order_acquire) != seen; }

    // Sleeps while no notification arrived after seen was read.
    void wait(u32 seen) {
        // Sequentially consistent against notify: either the notifier sees the sleeper, or the
        // sleeper sees the new value and does not sleep.
        sleeping_.store(1, std::memory_order_seq_cst);
        if (value_.load(std::memory_order_seq_cst) == seen)
            os::wait_on_address(value_, seen);
        sleeping_.store(0, std::memory_order_relaxed);
    }

    void notify() {
        value_.fetch_add(1, std::memory_order_seq_cst);
        if (sleeping_.load(std::memory_order_seq_cst) != 0)
            os::wake_by_address_single(value_);
    }

private:
    std::atomic<u32> value_{0};
    std::atomic<u32> sleeping_{0};
};

} // namespace korvalin
