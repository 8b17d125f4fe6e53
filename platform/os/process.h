// Stands in for the Win32 process services the entry and run use: debugger detection and break,
// sleeping, the timer resolution, the execution state, the component model and the process
// command line.
//
// Callable from any thread. Nothing here fails; where Linux has no counterpart (timer
// resolution, keep-awake, the component model) the call is a named no-op so that callers keep
// their order visible.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvalin::os {

// True when a tracer (a debugger) is attached: TracerPid in /proc/self/status is not 0.
bool debugger_attached();
// Stops the calling thread in an attached debugger (SIGTRAP); without one the signal would end
// the process, so callers ask debugger_attached first.
void debug_break();

void sleep_milliseconds(uint32_t milliseconds);

// Raising the scheduler's timer resolution has no Linux counterpart: the kernel's timers are
// already fine-grained.
void begin_timer_period(uint32_t milliseconds);
void end_timer_period(uint32_t milliseconds);

// The component model that the platform's sound, input and text-input services are made in has
// no Linux counterpart: the calling thread needs no apartment.
void initialize_com();
void uninitialize_com();

// Keep-awake flags; no Linux effect (a desktop session's idle inhibitor is not ours to take).
constexpr uint32_t execution_state_continuous = 0x80000000u;
constexpr uint32_t execution_state_system_required = 0x00000001u;
void set_thread_execution_state(uint32_t flags);

// What a random seed is made from: the wall-clock time in UTC, the ids of the process and of the
// calling thread, and the monotonic clock in nanoseconds.
struct SeedFacts {
    int64_t utc_seconds;
    int64_t utc_nanoseconds;
    uint32_t process_id;
    uint32_t thread_id;
    uint64_t counter;
};
SeedFacts seed_facts();

// Every argument of the process command line, argument 0 being the program as it was started.
std::vector<std::string> process_command_line();

// The id of the running process.
int32_t process_id();

// Ends the process with code at once: no exit handlers, no static destructors, no stdio flush
// (the caller flushes what must reach its reader).
[[noreturn]] void exit_now(int code);

} // namespace korvalin::os
