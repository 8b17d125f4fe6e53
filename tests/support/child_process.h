// Waiting for a child process of a test within a bound. Header-only; the calling thread.
#pragma once

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>

namespace korvalin::test {

// The child's exit status, or -1 after killing it when it was still running at the deadline (or
// ended by a signal).
inline int finish_child(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace korvalin::test
