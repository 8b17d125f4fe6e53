/*
 * Answers questions about the running process from /proc and the system clocks, and wraps the
 * calls that stop, delay or end it. The functions share no state, so they need no set order among
 * themselves.
 */
#include "platform/os/process.h"

#include "platform/os/thread.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace korvalin::os {

bool debugger_attached() {
    FILE* file = std::fopen("/proc/self/status", "r");
    if (!file)
        return false;
    char line[256];
    bool attached = false;
    while (std::fgets(line, sizeof line, file)) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            // Stays 0, meaning no tracer, if the number cannot be parsed.
            long pid = 0;
            std::sscanf(line + 10, "%ld", &pid);
            attached = pid != 0;
            break;
        }
    }
    std::fclose(file);
    return attached;
}

void debug_break() {
    raise(SIGTRAP);
}

void exit_now(int code) {
    _exit(code);
}

void sleep_milliseconds(uint32_t milliseconds) {
    // 1500 ms becomes 1 s and 500000000 ns. When a signal interrupts the sleep, nanosleep stores
    // the time left back here, so the loop sleeps only the rest.
    timespec remaining{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0) {
    }
}

void begin_timer_period(uint32_t) {}
void end_timer_period(uint32_t) {}
void set_thread_execution_state(uint32_t) {}
void initialize_com() {}
void uninitialize_com() {}

SeedFacts seed_facts() {
    // Zeroed first so that a clock that cannot be read contributes 0 and not stray memory.
    timespec wall{}, monotonic{};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    SeedFacts facts;
    facts.utc_seconds = wall.tv_sec;
    facts.utc_nanoseconds = wall.tv_nsec;
    facts.process_id = uint32_t(getpid());
    facts.thread_id = current_thread_id();
    facts.counter = uint64_t(monotonic.tv_sec) * 1000000000ull + uint64_t(monotonic.tv_nsec);
    return facts;
}

std::vector<std::string> process_command_line() {
    std::vector<std::string> arguments;
    FILE* file = std::fopen("/proc/self/cmdline", "rb");
    if (!file)
        return arguments;
    std::string current;
    // An int, so that EOF stays distinct from a byte of 0xFF.
    int c;
    while ((c = std::fgetc(file)) != EOF) {
        // Each argument ends in a zero byte, so an empty argument is kept as an empty string.
        if (c == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(char(c));
        }
    }
    // Keeps a last argument that has no zero byte after it.
    if (!current.empty())
        arguments.push_back(current);
    std::fclose(file);
    return arguments;
}

int32_t process_id() {
    return int32_t(getpid());
}

} // namespace korvalin::os
