#include "platform/os/critical_section.h"

#include "platform/os/posix_support.h"

namespace korvalin::os {

namespace {

// A spin longer than this only burns the core a blocked owner needs to finish: the spin count
// asked for is kept as the upper bound of a short adaptive spin.
constexpr uint32_t max_spin = 200;

void check(int result, const char* what) {
    check_posix(result, "critical section", what);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace

void initialize_critical_section(CriticalSection& section, uint32_t spin_count) {
    pthread_mutexattr_t attributes;
    check(pthread_mutexattr_init(&attributes), "mutexattr_init");
    check(pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE), "mutexattr_settype");
    check(pthread_mutex_init(&section.mutex, &attributes), "mutex_init");
    pthread_mutexattr_destroy(&attributes);
    section.spin_count = spin_count < max_spin ? spin_count : max_spin;
}

void delete_critical_section(CriticalSection& section) {
    pthread_mutex_destroy(&section.mutex);
}

void enter_critical_section(CriticalSection& section) {
    for (uint32_t i = 0; i < section.spin_count; ++i) {
        if (pthread_mutex_trylock(&section.mutex) == 0)
            return;
        cpu_relax();
    }
    check(pthread_mutex_lock(&section.mutex), "mutex_lock");
}

bool try_enter_critical_section(CriticalSection& section) {
    return pthread_mutex_trylock(&section.mutex) == 0;
}

void leave_critical_section(CriticalSection& section) {
    pthread_mutex_unlock(&section.mutex);
}

} // namespace korvalin::os
