// Stands in for Win32 threads: handles, suspended creation, resume, priorities, debugger names and
// waits with a time-out, over pthreads.
//
// A handle names one thread until a wait has seen it end and reaped it; after that the handle is
// stale, and every call on a stale, null or invalid handle returns at once (a wait reports the
// thread as ended). A handle nobody waits on keeps its slot until the process ends, as an unclosed
// Win32 handle does. Thread ids are the kernel's (what debuggers show). Callable from any thread.
// Failure: create_thread_suspended returns null_thread_handle when the system refuses a thread.
#pragma once

#include <cstdint>

namespace korvalin::os {

using ThreadHandle = uint64_t;
constexpr ThreadHandle null_thread_handle = 0;
constexpr ThreadHandle invalid_thread_handle = ~uint64_t(0);

using ThreadStart = uint32_t (*)(void* data);

// Win32 priority levels; anything else is clamped between idle and time_critical.
constexpr int thread_priority_idle = -15;
constexpr int thread_priority_normal = 0;
constexpr int thread_priority_time_critical = 15;

constexpr uint32_t infinite_wait = 0xffffffffu;

// Creates a thread that stays parked before start until resume_thread. Its id is known on return.
ThreadHandle create_thread_suspended(ThreadStart start, void* data, uint32_t* thread_id);
void resume_thread(ThreadHandle thread);

// Best effort: Linux threads share one scheduling class, so the level becomes the thread's nice
// value; false when the system refused it (raising needs privileges) or the handle is stale.
bool set_thread_priority(ThreadHandle thread, int priority);

// 0 for a stale or invalid handle.
uint32_t thread_id(ThreadHandle thread);
uint32_t current_thread_id();

// Names the thread for debuggers and tools; names longer than 15 bytes are cut there. No effect
// for an id that is not a thread of this process.
void set_thread_name(uint32_t thread_id, const char* name);

// True when the thread has ended (or the handle names no thread); false on time-out.
bool wait_for_thread(ThreadHandle thread, uint32_t milliseconds);

} // namespace korvalin::os
