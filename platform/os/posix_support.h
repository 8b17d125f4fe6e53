// Small helpers shared by the layers built on POSIX threads: a check that ends the process when
// the system refuses a call that cannot fail in a correct program, and monotonic deadlines for
// timed waits. Callable from any thread.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>

namespace korvalin::os {

// Prints "<layer>: <what> failed (<result>)" and aborts when result is not 0.
void check_posix(int result, const char* layer, const char* what);

// Makes the mutex and condition variable of a waitable object, the condition's time-outs on the
// monotonic clock so that a change of the wall clock cannot stretch them; a refusal is checked as
// check_posix does, under the layer's name.
void create_monotonic_condition(pthread_mutex_t& mutex, pthread_cond_t& condition,
                                const char* layer);

// The CLOCK_MONOTONIC time milliseconds from now, for condition-variable waits.
timespec monotonic_deadline_after(uint32_t milliseconds);

} // namespace korvalin::os
