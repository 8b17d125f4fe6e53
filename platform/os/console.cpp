#include "platform/os/console.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace korvalin::os {

namespace {

constexpr int quit_signals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int quit_signal_count = sizeof quit_signals / sizeof quit_signals[0];

struct sigaction previous_quit_actions[quit_signal_count];
bool quit_handlers_installed = false;

struct TerminalState {
    bool changed = false;
    bool exit_hook = false;
    termios saved{};
};
TerminalState terminal;

bool foreground_terminal(int descriptor) {
    return isatty(descriptor) && tcgetpgrp(descriptor) == getpgrp();
}

// A process moved to the background would be stopped by SIGTTOU when it sets the mode; with the
// signal blocked the change goes through, which is what a restore at exit needs.
void set_mode(const termios& mode) {
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    tcsetattr(STDIN_FILENO, TCSANOW, &mode);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void restore_at_exit() {
    restore_terminal_mode();
}

bool enter_key_mode() {
    if (terminal.changed)
        return true;
    termios mode;
    if (tcgetattr(STDIN_FILENO, &mode) != 0)
        return false;
    terminal.saved = mode;
    mode.c_lflag &= ~tcflag_t(ICANON | ECHO);
    mode.c_iflag &= ~tcflag_t(ICRNL | INLCR | IGNCR);
    mode.c_cc[VMIN] = 0;
    mode.c_cc[VTIME] = 0;
    set_mode(mode);
    terminal.changed = true;
    // The user's terminal must not stay in key mode after an orderly exit, nor after a fatal
    // error, which ends the process through quick_exit.
    if (!terminal.exit_hook)
        terminal.exit_hook =
            std::atexit(restore_at_exit) == 0 && std::at_quick_exit(restore_at_exit) == 0;
    return true;
}

void write_all(int descriptor, const void* bytes, size_t size) {
    const char* at = static_cast<const char*>(bytes);
    while (size > 0) {
        ssize_t written = write(descriptor, at, size);
        if (written <= 0)
            return;
        at += written;
        size -= size_t(written);
    }
}

} // namespace

bool install_quit_signal_handlers(QuitSignalHandler handler) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    bool all = true;
    for (int i = 0; i < quit_signal_count; ++i) {
        struct sigaction* previous = quit_handlers_installed ? nullptr : &previous_quit_actions[i];
        all &= sigaction(quit_signals[i], &action, previous) == 0;
    }
    quit_handlers_installed = true;
    return all;
}

void remove_quit_signal_handlers() {
    if (!quit_handlers_installed)
        return;
    for (int i = 0; i < quit_signal_count; ++i)
        sigaction(quit_signals[i], &previous_quit_actions[i], nullptr);
    quit_handlers_installed = false;
}

void end_process_by_signal(int signal) {
    restore_terminal_mode();
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    // Inside its handler the signal is blocked: let it through, then take it again.
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signal);
    _exit(128 + signal);
}

void set_terminal_title(const char* title) {
    if (!isatty(STDOUT_FILENO))
        return;
    char sequence[512];
    size_t n = 0;
    sequence[n++] = '\033';
    sequence[n++] = ']';
    sequence[n++] = '0';
    sequence[n++] = ';';
    const unsigned char* at = reinterpret_cast<const unsigned char*>(title);
    for (; *at && n < sizeof sequence - 1; ++at) {
        unsigned char c = *at;
        if (c < 0x20 || c == 0x7F)
            continue;
        // U+0080..U+009F, the C1 controls, are 0xC2 0x80..0x9F in UTF-8; some terminals act on
        // them.
        if (c == 0xC2 && at[1] >= 0x80 && at[1] <= 0x9F) {
            ++at;
            continue;
        }
        sequence[n++] = char(c);
    }
    if (*at) {
        // A long title is cut; a character cut in half would leave a broken sequence: drop it.
        size_t lead = n;
        while (lead > 4 && (static_cast<unsigned char>(sequence[lead - 1]) & 0xC0) == 0x80)
            --lead;
        unsigned char first = static_cast<unsigned char>(sequence[lead - 1]);
        size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
        if (lead > 4 && n - (lead - 1) < length)
            n = lead - 1;
    }
    sequence[n++] = '\a';
    std::fflush(stdout);
    write_all(STDOUT_FILENO, sequence, n);
}

uint32_t read_terminal_keys(void* buffer, uint32_t capacity) {
    if (capacity == 0 || !foreground_terminal(STDIN_FILENO) || !enter_key_mode())
        return 0;
    ssize_t count = read(STDIN_FILENO, buffer, capacity);
    return count > 0 ? uint32_t(count) : 0;
}

void restore_terminal_mode() {
    if (!terminal.changed)
        return;
    set_mode(terminal.saved);
    terminal.changed = false;
}

void write_terminal(const void* bytes, uint32_t size) {
    std::fflush(stdout);
    write_all(STDOUT_FILENO, bytes, size);
}

} // namespace korvalin::os
