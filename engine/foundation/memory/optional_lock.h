// OptionalLock: holds a lock for a scope when the owner was built with locking, else nothing.
//
// The allocators decide at construction whether they lock; this keeps every operation's body the
// same either way. Works with any lock that has lock and unlock. Cannot fail.
#pragma once

namespace korvalin {

template <class Lock> class OptionalLock {
public:
    OptionalLock(Lock& lock, bool take) : lock_(take ? &lock : nullptr) {
        if (lock_)
            lock_->lock();
    }
    ~OptionalLock() {
        if (lock_)
            lock_->unlock();
    }
    OptionalLock(const OptionalLock&) = delete;
    OptionalLock& operator=(const OptionalLock&) = delete;

private:
    Lock* lock_;
};

} // namespace korvalin
