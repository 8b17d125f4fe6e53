// Stands in for Win32 events: a signal that is manual-reset (stays set until reset, wakes every
// waiter) or auto-reset (a wait that sees it set takes the signal, one waiter at a time).
//
// The event object is embedded in its owner; create before first use, close after last use.
// Any thread may set, reset or wait. Nothing here fails: an error from the system ends the
// process.
#pragma once

#include <cstdint>
#include <pthread.h>

namespace korvalin::os {

struct EventObject {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    bool manual_reset;
    bool signalled;
};

constexpr uint32_t infinite_event_wait = 0xffffffffu;

void create_event(EventObject& event, bool manual_reset, bool initially_set);
void close_event(EventObject& event);
void set_event(EventObject& event);
void reset_event(EventObject& event);
// True when the event was set within the time (a time of 0 only tests, and takes the signal of an
// auto-reset event); false on time-out.
bool wait_event(EventObject& event, uint32_t milliseconds);

} // namespace korvalin::os
