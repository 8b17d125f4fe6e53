// Stands in for Win32 critical sections: a recursive lock with a spin before it blocks.
//
// The lock is embedded in the object it guards; initialise before first use and delete after
// last use. Any thread may enter; the owner may enter again and must leave as often as it
// entered. A contended enter spins up to the spin count, reading the lock and trying only when it
// reads free, then sleeps in the kernel until the owner leaves. Nothing here fails.
//
// The storage is opaque so that the headers of every lock user stay free of system headers.
#pragma once

#include <cstdint>

namespace korvalin::os {

struct CriticalSection {
    alignas(8) unsigned char storage[24];
};

void initialize_critical_section(CriticalSection& section, uint32_t spin_count);
void delete_critical_section(CriticalSection& section);
void enter_critical_section(CriticalSection& section);
bool try_enter_critical_section(CriticalSection& section);
void leave_critical_section(CriticalSection& section);

} // namespace korvalin::os
