#include "platform/os/crash_signals.h"

#include "platform/os/console.h"

#include <csignal>
#include <cstring>
#include <unistd.h>

namespace korvalin::os {

namespace {

struct CrashSignal {
    int number;
    const char* name;
};

constexpr CrashSignal crash_signals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},
    {SIGFPE, "SIGFPE"},   {SIGABRT, "SIGABRT"},
};
constexpr int crash_signal_count = sizeof crash_signals / sizeof crash_signals[0];

struct sigaction previous_actions[crash_signal_count];
CrashSignalHandler installed_handler = nullptr;

void on_crash_signal(int number) {
    const char* name = "signal";
    int index = 0;
    for (; index < crash_signal_count; ++index) {
        if (crash_signals[index].number == number) {
            name = crash_signals[index].name;
            break;
        }
    }
    if (installed_handler)
        installed_handler(number, name);
    // A crash in key mode would leave the user's terminal without echo.
    restore_terminal_mode();
    // Default action again, then re-raise: the process ends (and dumps core) as without us.
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(number, &fallback, nullptr);
    raise(number);
}

} // namespace

bool install_crash_signal_handlers(CrashSignalHandler handler) {
    installed_handler = handler;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_crash_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    bool all = true;
    for (int i = 0; i < crash_signal_count; ++i)
        all &= sigaction(crash_signals[i].number, &action, &previous_actions[i]) == 0;
    return all;
}

void remove_crash_signal_handlers() {
    for (int i = 0; i < crash_signal_count; ++i)
        sigaction(crash_signals[i].number, &previous_actions[i], nullptr);
    installed_handler = nullptr;
}

void write_stderr_signal_safe(const char* text) {
    size_t length = std::strlen(text);
    while (length > 0) {
        ssize_t written = write(STDERR_FILENO, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= size_t(written);
    }
}

} // namespace korvalin::os
