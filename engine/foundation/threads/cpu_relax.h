// cpu_relax: tells the processor that the calling thread is spinning on a word another thread
// will change, so that it spends less power and gives a sibling hardware thread its resources.
// Any thread; costs a few dozen cycles on current processors.
#pragma once

namespace korvalin {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace korvalin
