#include "platform/os/console.h"
#include "platform/os/crash_signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace korvalin::os {
namespace {

void note_nothing(int, const char*, const void*) {}

// A process on a terminal of its own switches it to key mode and then ends by a signal; the
// terminal must be left with echo, as the user had it.
bool echo_after(void (*end)()) {
    int terminal = -1;
    pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child < 0)
        return false;
    if (child == 0) {
        char key;
        read_terminal_keys(&key, 1);
        termios mode;
        if (tcgetattr(STDIN_FILENO, &mode) != 0 || (mode.c_lflag & ECHO))
            _exit(3); // key mode did not begin
        end();
        _exit(4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    termios mode;
    bool echo = WIFSIGNALED(status) && tcgetattr(terminal, &mode) == 0 && (mode.c_lflag & ECHO);
    close(terminal);
    return echo;
}

TEST(Terminal, ACrashOrASecondQuitSignalGivesTheTerminalItsModeBack) {
    EXPECT_TRUE(echo_after([] {
        install_crash_signal_handlers(note_nothing);
        raise(SIGSEGV);
    })) << "crash";
    EXPECT_TRUE(echo_after([] {
        install_quit_signal_handlers([](int signal) { end_process_by_signal(signal); });
        raise(SIGTERM);
    })) << "quit signal";
}

} // namespace
} // namespace korvalin::os
