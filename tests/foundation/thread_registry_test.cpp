/*
 * Checks which threads a ThreadRegistry records and what name and niceness its threads really run
 * with. Threads are held at a gate while the test collects their handles, then released and
 * joined, after which their records must be gone. What each thread saw of itself comes back
 * through its Worker, read only after the join.
 */
#include "foundation/threads/event.h"
#include "foundation/threads/thread_registry.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

namespace korvalin {
namespace {

TEST(ThreadRegistry, RecordsTheBuildingThreadOnly) {
    ThreadRegistry registry("main");
    EXPECT_EQ(registry.thread_count(), 1u);
    // The building thread has no handle of its own to join.
    EXPECT_EQ(registry.thread_handle(os::current_thread_id()), os::null_thread_handle);
    // An unknown id gives invalid_thread_handle, while a recorded thread without a handle gives
    // null_thread_handle.
    EXPECT_EQ(registry.thread_handle(0x7ffffff0u), os::invalid_thread_handle);
    registry.remove_thread(0x7ffffff0u);
    EXPECT_EQ(registry.thread_count(), 1u);
    ThreadRegistry::join(os::invalid_thread_handle); // returns at once
}

struct Worker {
    Event* gate;
    char name[16];
    int nice;
    bool ran;
};

void worker_entry(void* data) {
    auto* worker = static_cast<Worker*>(data);
    // A thread that ended early would take its record with it, and the creator's lookup of its
    // handle would fail.
    worker->gate->wait();
    pthread_getname_np(pthread_self(), worker->name, sizeof worker->name);
    // Linux keeps niceness per thread, so the thread id is passed to read this thread's own value.
    worker->nice = getpriority(PRIO_PROCESS, os::current_thread_id());
    worker->ran = true;
}

TEST(ThreadRegistry, ThreadsRunNamedAndLeaveTheirRecordsWhenTheyEnd) {
    ThreadRegistry registry("main");
    // Manual reset: one set() must let all three threads through.
    Event gate(true, false, "gate");
    struct Case {
        const char* name;
        i32 priority;
        const char* seen_name;
        int nice_offset;
    };
    const Case cases[] = {
        {"file_queue", 0, "file_queue", 0},
        {"thread pool worker", 0, "thread pool wor", 0}, // cut to 15 bytes
        {"below normal", -1, "below normal", 4},
    };
    // Expected values are relative to the niceness the test runs at: from 0, priority -1 gives 4;
    // from 17, 21 is capped to 19.
    const int base_nice = getpriority(PRIO_PROCESS, 0);
    Worker workers[3] = {};
    u32 ids[3];
    ThreadHandle handles[3];
    for (int i = 0; i < 3; ++i) {
        workers[i].gate = &gate;
        ids[i] =
            registry.create_thread(cases[i].name, worker_entry, &workers[i], cases[i].priority);
        ASSERT_NE(ids[i], 0u);
        handles[i] = registry.thread_handle(ids[i]);
        EXPECT_NE(handles[i], os::invalid_thread_handle);
    }
    EXPECT_EQ(registry.thread_count(), 4u);

    gate.set();
    // Join out of creation order: the middle record goes first.
    for (int i : {1, 0, 2}) {
        ThreadRegistry::join(handles[i]);
        // The record must already be gone when join returns, not some time later.
        EXPECT_EQ(registry.thread_handle(ids[i]), os::invalid_thread_handle);
        ThreadRegistry::join(handles[i]); // again: returns at once
    }
    EXPECT_EQ(registry.thread_count(), 1u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(workers[i].ran);
        EXPECT_STREQ(workers[i].name, cases[i].seen_name);
        // Niceness stops at 19: a suite already run at nice 16 or more sees the cap.
        EXPECT_EQ(workers[i].nice, std::min(base_nice + cases[i].nice_offset, 19));
    }
}

TEST(ThreadRegistry, DebugNameOfTheCallingThread) {
    char before[16];
    pthread_getname_np(pthread_self(), before, sizeof before);
    set_thread_debug_name(os::current_thread_id(), "named_for_a_debugger");
    char after[16];
    pthread_getname_np(pthread_self(), after, sizeof after);
    EXPECT_STREQ(after, "named_for_a_deb");
    // Puts the old name back, since the thread goes on after this test.
    set_thread_debug_name(os::current_thread_id(), before);
}

} // namespace
} // namespace korvalin
