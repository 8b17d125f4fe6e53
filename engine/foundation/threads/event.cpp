#include "foundation/threads/event.h"

namespace korvalin {

Event::Event(bool manual_reset, bool initially_set, const char* name) : name_(name) {
    os::create_event(handle_, manual_reset, initially_set);
}

Event::~Event() {
    ScopedLock hold(lock_);
    os::close_event(handle_);
}

void Event::set() {
    // The chained event is set under this event's lock: wait_for_either clears the chain under
    // the same lock before it destroys the chained event.
    ScopedLock hold(lock_);
    os::set_event(handle_);
    if (chained_)
        chained_->set();
}

void Event::reset() {
    os::reset_event(handle_);
}

void Event::wait() {
    os::wait_event(handle_, os::infinite_event_wait);
}

bool Event::wait_timeout(u32 milliseconds) {
    return os::wait_event(handle_, milliseconds);
}

EitherWake Event::wait_for_either(Event& other) {
    Event either(true, false, "wait_for_either");
    // Chained before the tests, so a set between a test and the wait still wakes the wait.
    {
        ScopedLock hold(lock_);
        chained_ = &either;
    }
    {
        ScopedLock hold(other.lock_);
        other.chained_ = &either;
    }
    EitherWake result;
    if (wait_timeout(0)) {
        result = EitherWake::this_event;
    } else if (other.wait_timeout(0)) {
        result = EitherWake::other_event;
    } else {
        either.wait();
        result = EitherWake::woken;
    }
    {
        ScopedLock hold(lock_);
        chained_ = nullptr;
    }
    {
        ScopedLock hold(other.lock_);
        other.chained_ = nullptr;
    }
    return result;
}

} // namespace korvalin
