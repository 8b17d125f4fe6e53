// Stands in for Win32 semaphores: a count between 0 and a maximum; a release adds to it, a wait
// takes one from it, blocking while it is 0.
//
// The semaphore object is embedded in (or allocated by) its owner and must not move between
// create and close. Any thread may release or wait. A release that would pass the maximum fails
// and changes nothing; an error from the system ends the process.
#pragma once

#include <cstdint>
#include <pthread.h>

namespace korvalin::os {

struct SemaphoreObject {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    uint32_t count;
    uint32_t maximum;
};

constexpr uint32_t infinite_semaphore_wait = 0xffffffffu;

void create_semaphore(SemaphoreObject& semaphore, uint32_t initial, uint32_t maximum);
void close_semaphore(SemaphoreObject& semaphore);
// False, with the count unchanged, when count would take it past the maximum.
bool release_semaphore(SemaphoreObject& semaphore, uint32_t count);
// True when one unit was taken within the time (a time of 0 only tests); false on time-out.
bool wait_semaphore(SemaphoreObject& semaphore, uint32_t milliseconds);

} // namespace korvalin::os
