// Event: a manual- or auto-reset signal between threads, with a wait on either of two events.
//
// The owner constructs and destroys it; any thread may set, reset or wait. A manual-reset event
// stays set until reset and releases every waiter; an auto-reset event releases one wait and
// clears itself, and a zero-time test that finds it set takes its signal too. Nothing fails.
//
// wait_for_either chains a private event to both events for the length of the wait, so an event
// carries one such waiter at a time: use it only on events that one thread waits on.
#pragma once

#include "foundation/threads/mutex.h"
#include "foundation/types.h"
#include "platform/os/event.h"

namespace korvalin {

// What wait_for_either found. this_event and other_event: the event was already set and the test
// took its signal (an auto-reset event is clear again). woken: a set arrived during the wait; the
// event that was set keeps its signal for the caller's next test.
enum class EitherWake { this_event, other_event, woken };

class Event {
public:
    // name is a debug name and must outlive the event.
    Event(bool manual_reset, bool initially_set, const char* name);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Also sets the event chained by a wait_for_either in progress.
    void set();
    void reset();
    void wait();
    // True when the event was set within the time; false on time-out.
    bool wait_timeout(u32 milliseconds);
    // Returns once this event or other is set. When both are set, only this one's signal is taken.
    EitherWake wait_for_either(Event& other);

    const char* name() const { return name_; }

private:
    os::EventObject handle_;
    Event* chained_ = nullptr;
    Mutex lock_;
    const char* name_;
};

} // namespace korvalin
