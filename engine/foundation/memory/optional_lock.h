// OptionalLock: holds a Mutex for a scope when the owner was built with locking, else nothing.
//
// The allocators decide at construction whether they lock; this keeps every operation's body the
// same either way. Cannot fail.
#pragma once

#include "foundation/threads/mutex.h"

namespace korvalin {

class OptionalLock {
public:
    OptionalLock(Mutex& mutex, bool take) : mutex_(take ? &mutex : nullptr) {
        if (mutex_)
            mutex_->lock();
    }
    ~OptionalLock() {
        if (mutex_)
            mutex_->unlock();
    }
    OptionalLock(const OptionalLock&) = delete;
    OptionalLock& operator=(const OptionalLock&) = delete;

private:
    Mutex* mutex_;
};

} // namespace korvalin
