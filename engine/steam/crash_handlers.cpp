#include "steam/crash_handlers.h"

#include "platform/os/crash_signals.h"
#include "platform/steamworks/steam_dump.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace korvalin {

namespace {

std::atomic<u32> crash_build_number{0};
std::atomic<bool> full_dump{false};
std::atomic<bool> installed{false};

// Async-signal-safe: formats with no allocation and writes with write(2).
void write_decimal(char* out, u32 value) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        *out++ = digits[--n];
    *out = 0;
}

void on_crash_signal(int signal, const char* name, const void* address) {
    u32 build_number = crash_build_number.load(std::memory_order_relaxed);
    char build[16];
    write_decimal(build, build_number);
    os::write_stderr_signal_safe("korvalin crashed: ");
    os::write_stderr_signal_safe(name);
    os::write_stderr_signal_safe(" (build ");
    os::write_stderr_signal_safe(build);
    os::write_stderr_signal_safe(")\n");
    // A pure virtual call has named itself before its abort.
    if (signal == SIGABRT && steamworks::minidump_comment()[0] == 0)
        steamworks::set_minidump_comment("signal");
    if (!os::tracer_attached_signal_safe() &&
        steamworks::write_minidump(signal, address, build_number)) {
        // The user is told where the dump is, named as the dump writer names it.
        char pid[16];
        write_decimal(pid, u32(getpid()));
        os::write_stderr_signal_safe("korvalin: crash dump written to ");
        os::write_stderr_signal_safe(steamworks::minidump_directory());
        os::write_stderr_signal_safe("/korvalin_");
        os::write_stderr_signal_safe(pid);
        os::write_stderr_signal_safe(".dmp\n");
    }
}

} // namespace

void install_crash_handlers() {
    steamworks::set_minidump_directory(std::getenv("KORVALIN_STEAM_DUMPS"));
    steamworks::set_minidump_comment("");
    os::install_crash_signal_handlers(on_crash_signal);
    installed.store(true);
}

void remove_crash_handlers() {
    installed.store(false);
    os::remove_crash_signal_handlers();
    steamworks::set_minidump_directory(nullptr);
}

void set_crash_dump_build_number(u32 build_number) {
    crash_build_number.store(build_number, std::memory_order_relaxed);
}

void set_crash_full_dump(bool full) {
    full_dump.store(full, std::memory_order_relaxed);
}

bool crash_full_dump() {
    return full_dump.load(std::memory_order_relaxed);
}

} // namespace korvalin

// The C++ runtime calls this for a pure virtual call; ours names it in the dump, then aborts as
// the runtime's own would.
extern "C" void __cxa_pure_virtual() {
    if (korvalin::installed.load())
        korvalin::steamworks::set_minidump_comment("purecall");
    korvalin::os::write_stderr_signal_safe("pure virtual method called\n");
    std::abort();
}
