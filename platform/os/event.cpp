/*
 * Builds events from a flag, signalled, that is read and changed under the mutex, and a condition
 * variable that announces its change. A set without a waiter stays in the flag for the next wait;
 * two sets before a wait count as one.
 */
#include "platform/os/event.h"

#include "platform/os/posix_support.h"

#include <cerrno>

namespace korvalin::os {

namespace {

void check(int result, const char* what) {
    check_posix(result, "event", what);
}

} // namespace

void create_event(EventObject& event, bool manual_reset, bool initially_set) {
    create_monotonic_condition(event.mutex, event.changed, "event");
    event.manual_reset = manual_reset;
    event.signalled = initially_set;
}

void close_event(EventObject& event) {
    pthread_cond_destroy(&event.changed);
    pthread_mutex_destroy(&event.mutex);
}

void set_event(EventObject& event) {
    pthread_mutex_lock(&event.mutex);
    event.signalled = true;
    // An auto-reset signal can satisfy one waiter, so waking the others would only send them back
    // to sleep.
    if (event.manual_reset)
        pthread_cond_broadcast(&event.changed);
    else
        pthread_cond_signal(&event.changed);
    pthread_mutex_unlock(&event.mutex);
}

void reset_event(EventObject& event) {
    pthread_mutex_lock(&event.mutex);
    event.signalled = false;
    pthread_mutex_unlock(&event.mutex);
}

bool wait_event(EventObject& event, uint32_t milliseconds) {
    pthread_mutex_lock(&event.mutex);
    if (!event.signalled && milliseconds != 0) {
        if (milliseconds == infinite_event_wait) {
            while (!event.signalled)
                check(pthread_cond_wait(&event.changed, &event.mutex), "cond_wait");
        } else {
            // The deadline is fixed before the loop, so a spurious wake does not lengthen the
            // total wait.
            timespec deadline = monotonic_deadline_after(milliseconds);
            while (!event.signalled) {
                int result = pthread_cond_timedwait(&event.changed, &event.mutex, &deadline);
                if (result == ETIMEDOUT)
                    break;
                check(result, "cond_timedwait");
            }
        }
    }
    // The flag decides, not the time-out: a set that arrives just as the time runs out still
    // counts.
    bool taken = event.signalled;
    if (taken && !event.manual_reset)
        event.signalled = false;
    pthread_mutex_unlock(&event.mutex);
    return taken;
}

} // namespace korvalin::os
