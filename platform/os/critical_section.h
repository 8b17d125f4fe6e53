// Stands in for Win32 critical sections: a recursive lock with a short spin before it blocks.
//
// The lock is embedded in the object it guards; initialise before first use and delete after
// last use. Any thread may enter; the owner may enter again and must leave as often as it
// entered. Nothing here fails: an out-of-resources error from the system ends the process.
#pragma once

#include <cstdint>
#include <pthread.h>

namespace korvalin::os {

struct CriticalSection {
    pthread_mutex_t mutex;
    uint32_t spin_count;
};

void initialize_critical_section(CriticalSection& section, uint32_t spin_count);
void delete_critical_section(CriticalSection& section);
void enter_critical_section(CriticalSection& section);
bool try_enter_critical_section(CriticalSection& section);
void leave_critical_section(CriticalSection& section);

} // namespace korvalin::os
