#include "platform/os/critical_section.h"

#include <atomic>
#include <linux/futex.h>
#include <new>
#include <sys/syscall.h>
#include <unistd.h>

namespace korvalin::os {

namespace {

// The lock word takes three values, so that leaving wakes the kernel only when someone sleeps.
constexpr uint32_t unlocked = 0;
constexpr uint32_t locked = 1;
constexpr uint32_t contended = 2;

struct Lock {
    std::atomic<uint32_t> word;
    uint32_t depth; // written only by the owner
    // The owner's thread marker; only the owner stores its own, so a thread that reads its own
    // marker holds the lock.
    std::atomic<uintptr_t> owner;
    uint32_t spin_count;
};
static_assert(sizeof(Lock) <= sizeof(CriticalSection::storage));
static_assert(alignof(Lock) <= alignof(CriticalSection));

Lock& lock_of(CriticalSection& section) {
    return *std::launder(reinterpret_cast<Lock*>(section.storage));
}

// A per-thread address: unique among live threads and free to read.
uintptr_t this_thread() {
    static thread_local char marker;
    return reinterpret_cast<uintptr_t>(&marker);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}

void futex_wake_one(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

void take(Lock& lock) {
    // Spin on reads, which leave the owner's cache line alone, and try only when it reads free.
    for (uint32_t i = 0; i < lock.spin_count; ++i) {
        uint32_t seen = lock.word.load(std::memory_order_relaxed);
        if (seen == unlocked &&
            lock.word.compare_exchange_weak(seen, locked, std::memory_order_acquire,
                                            std::memory_order_relaxed))
            return;
        cpu_relax();
    }
    // Marked contended from here on, so that the leaving owner wakes a sleeper.
    while (lock.word.exchange(contended, std::memory_order_acquire) != unlocked)
        futex_wait(lock.word, contended);
}

} // namespace

void initialize_critical_section(CriticalSection& section, uint32_t spin_count) {
    Lock* lock = new (section.storage) Lock;
    lock->word.store(unlocked, std::memory_order_relaxed);
    lock->depth = 0;
    lock->owner.store(0, std::memory_order_relaxed);
    lock->spin_count = spin_count;
}

void delete_critical_section(CriticalSection& section) {
    lock_of(section).~Lock();
}

void enter_critical_section(CriticalSection& section) {
    Lock& lock = lock_of(section);
    uintptr_t self = this_thread();
    if (lock.owner.load(std::memory_order_relaxed) != self) {
        take(lock);
        lock.owner.store(self, std::memory_order_relaxed);
    }
    ++lock.depth;
}

bool try_enter_critical_section(CriticalSection& section) {
    Lock& lock = lock_of(section);
    uintptr_t self = this_thread();
    if (lock.owner.load(std::memory_order_relaxed) != self) {
        uint32_t expected = unlocked;
        if (!lock.word.compare_exchange_strong(expected, locked, std::memory_order_acquire,
                                               std::memory_order_relaxed))
            return false;
        lock.owner.store(self, std::memory_order_relaxed);
    }
    ++lock.depth;
    return true;
}

void leave_critical_section(CriticalSection& section) {
    Lock& lock = lock_of(section);
    if (--lock.depth != 0)
        return;
    lock.owner.store(0, std::memory_order_relaxed);
    if (lock.word.exchange(unlocked, std::memory_order_release) == contended)
        futex_wake_one(lock.word);
}

} // namespace korvalin::os
