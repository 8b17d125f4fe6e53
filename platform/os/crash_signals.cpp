/*
 * Routes the fault and abort signals to one installed handler, then lets the process die of the
 * same signal. Install stores the handler and saves the old actions in previous_actions, index for
 * index with crash_signals; remove reads them back, so it must follow an install. The remaining
 * two functions rely on plain system calls and string scans, so that the handler itself can call
 * them.
 */
#include "platform/os/crash_signals.h"

#include "platform/os/console.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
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
// Room for the handler when the fault is the stack's own overflow.
alignas(16) char alternate_stack[64 * 1024];

void on_crash_signal(int number, siginfo_t* info, void*) {
    const char* name = "signal";
    int index = 0;
    for (; index < crash_signal_count; ++index) {
        if (crash_signals[index].number == number) {
            name = crash_signals[index].name;
            break;
        }
    }
    // An abort is sent rather than caused by a memory access, so si_addr means nothing for SIGABRT
    // and null goes out instead.
    if (installed_handler)
        installed_handler(number, name, number == SIGABRT ? nullptr : info->si_addr);
    // A crash in key mode would leave the user's terminal without echo.
    restore_terminal_mode();
    // Default action again, then re-raise: the process ends (and dumps core) as without us.
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(number, &fallback, nullptr);
    // SA_NODEFER left this signal unblocked, so the raise takes effect here and the default action
    // ends the process.
    raise(number);
}

} // namespace

bool install_crash_signal_handlers(CrashSignalHandler handler) {
    installed_handler = handler;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    stack_t stack;
    std::memset(&stack, 0, sizeof stack);
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    sigaltstack(&stack, nullptr);
    action.sa_sigaction = on_crash_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND gives a second fault of the same kind inside the handler the default action, so
    // it cannot recurse; SA_ONSTACK selects the stack registered above.
    action.sa_flags = SA_RESETHAND | SA_NODEFER | SA_SIGINFO | SA_ONSTACK;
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

bool tracer_attached_signal_safe() {
    int file = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    char text[4096];
    size_t length = 0;
    for (;;) {
        // One byte stays free for the terminator. With 4095 bytes read the request becomes 0, read
        // returns 0 and the loop ends.
        ssize_t got = read(file, text + length, sizeof text - 1 - length);
        if (got <= 0)
            break;
        length += size_t(got);
    }
    close(file);
    text[length] = 0;
    const char* field = std::strstr(text, "TracerPid:");
    if (!field)
        return false;
    // Skips the 10 characters of "TracerPid:". A value of 0 means no tracer, and a process number
    // never starts with 0, so the first digit decides.
    field += 10;
    while (*field == ' ' || *field == '\t')
        ++field;
    return *field >= '1' && *field <= '9';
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
