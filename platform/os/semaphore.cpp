/*
 * Builds a counting semaphore from a mutex and a condition variable. The mutex guards the count; a
 * release raises it and wakes waiters, and a wait lowers it once it is above 0. Waiters recheck
 * the count after waking, since another thread may have taken the unit first.
 */
#include "platform/os/semaphore.h"

#include "platform/os/posix_support.h"

#include <cerrno>

namespace korvalin::os {

namespace {

void check(int result, const char* what) {
    check_posix(result, "semaphore", what);
}

} // namespace

void create_semaphore(SemaphoreObject& semaphore, uint32_t initial, uint32_t maximum) {
    create_monotonic_condition(semaphore.mutex, semaphore.changed, "semaphore");
    semaphore.count = initial;
    semaphore.maximum = maximum;
}

void close_semaphore(SemaphoreObject& semaphore) {
    pthread_cond_destroy(&semaphore.changed);
    pthread_mutex_destroy(&semaphore.mutex);
}

bool release_semaphore(SemaphoreObject& semaphore, uint32_t count) {
    pthread_mutex_lock(&semaphore.mutex);
    // Subtracting avoids the overflow that count + semaphore.count could have; it relies on the
    // count never exceeding the maximum. With 3 of 5 in use as the count, a release of 2 fits and
    // 3 does not.
    bool fits = count <= semaphore.maximum - semaphore.count;
    if (fits) {
        semaphore.count += count;
        if (count == 1)
            pthread_cond_signal(&semaphore.changed);
        else
            pthread_cond_broadcast(&semaphore.changed);
    }
    pthread_mutex_unlock(&semaphore.mutex);
    return fits;
}

bool wait_semaphore(SemaphoreObject& semaphore, uint32_t milliseconds) {
    pthread_mutex_lock(&semaphore.mutex);
    if (semaphore.count == 0 && milliseconds != 0) {
        if (milliseconds == infinite_semaphore_wait) {
            while (semaphore.count == 0)
                check(pthread_cond_wait(&semaphore.changed, &semaphore.mutex), "cond_wait");
        } else {
            // Fixed once before the loop, so that early wake-ups do not extend the total wait.
            timespec deadline = monotonic_deadline_after(milliseconds);
            while (semaphore.count == 0) {
                int result =
                    pthread_cond_timedwait(&semaphore.changed, &semaphore.mutex, &deadline);
                if (result == ETIMEDOUT)
                    break;
                check(result, "cond_timedwait");
            }
        }
    }
    // Tested again even after a time-out, so a unit released at the last moment is still taken.
    bool taken = semaphore.count != 0;
    if (taken)
        --semaphore.count;
    pthread_mutex_unlock(&semaphore.mutex);
    return taken;
}

} // namespace korvalin::os
