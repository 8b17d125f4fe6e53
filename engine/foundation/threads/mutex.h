// Mutex: a re-entrant lock embedded in the object it guards, with a spin before it blocks.
//
// The owner constructs and destroys it; any thread may lock it, and the thread that holds it may
// lock it again (each lock needs its unlock). It cannot fail. ScopedLock holds it for a scope.
#pragma once

#include "foundation/types.h"
#include "platform/os/critical_section.h"

namespace korvalin {

class Mutex {
public:
    static constexpr u32 default_spin_count = 4000;

    explicit Mutex(u32 spin_count = default_spin_count) {
        os::initialize_critical_section(section_, spin_count);
    }
    ~Mutex() { os::delete_critical_section(section_); }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() { os::enter_critical_section(section_); }
    bool try_lock() { return os::try_enter_critical_section(section_); }
    void unlock() { os::leave_critical_section(section_); }

private:
    os::CriticalSection section_;
};

class ScopedLock {
public:
    explicit ScopedLock(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
    ~ScopedLock() { mutex_.unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Mutex& mutex_;
};

} // namespace korvalin
