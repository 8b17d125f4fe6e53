#include "steam/crash_handlers.h"

#include "platform/os/crash_signals.h"

#include <atomic>

namespace korvalin {

namespace {

std::atomic<i32> crash_build_number{0};
std::atomic<bool> full_dump{false};

// Async-signal-safe: formats with no allocation and writes with write(2).
void write_decimal(char* out, i32 value) {
    char digits[12];
    int n = 0;
    u32 magnitude = value < 0 ? 0u - u32(value) : u32(value);
    do {
        digits[n++] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        *out++ = '-';
    while (n > 0)
        *out++ = digits[--n];
    *out = 0;
}

void on_crash_signal(int, const char* name) {
    char build[16];
    write_decimal(build, crash_build_number.load(std::memory_order_relaxed));
    os::write_stderr_signal_safe("korvalin crashed: ");
    os::write_stderr_signal_safe(name);
    os::write_stderr_signal_safe(" (build ");
    os::write_stderr_signal_safe(build);
    os::write_stderr_signal_safe(")\n");
}

} // namespace

void install_crash_handlers() {
    os::install_crash_signal_handlers(on_crash_signal);
}

void remove_crash_handlers() {
    os::remove_crash_signal_handlers();
}

void set_crash_dump_build_number(i32 build_number) {
    crash_build_number.store(build_number, std::memory_order_relaxed);
}

void set_crash_full_dump(bool full) {
    full_dump.store(full, std::memory_order_relaxed);
}

bool crash_full_dump() {
    return full_dump.load(std::memory_order_relaxed);
}

} // namespace korvalin
