// Small helpers shared by the layers built on POSIX threads: a check that ends the process when
// the system refuses a call that cannot fail in a correct program, and monotonic deadlines for
// timed waits. Callable from any thread.
#pragma once

#include <cstdint>
#include <ctime>

namespace korvalin::os {

// Prints "<layer>: <what> failed (<result>)" and aborts when result is not 0.
void check_posix(int result, const char* layer, const char* what);

// The CLOCK_MONOTONIC time milliseconds from now, for condition-variable waits.
timespec monotonic_deadline_after(uint32_t milliseconds);

} // namespace korvalin::os
