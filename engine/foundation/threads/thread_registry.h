// ThreadRegistry: the records of every engine thread and the one routine that creates them.
//
// The application builds one registry on the main thread (which it records under the name it is
// given) and hands it to every owner of threads. create_thread starts a thread parked, sets its
// priority and debugger name, records it, then lets it run; the thread removes its own record
// when its entry function returns. Owners that must wait for a thread fetch its handle with
// thread_handle before they make it end, then join it. Records and their names come from the
// "thread" allocator.
//
// Threads: every method may be called from any thread; the records are guarded by one lock. The
// registry must outlive every thread it created. Failure: create_thread returns 0 (and logs) when
// no record could be allocated or the system refused a thread; nothing is left behind.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/text/string.h"
#include "foundation/threads/mutex.h"
#include "platform/os/thread.h"

namespace korvalin {

using ThreadHandle = os::ThreadHandle;
using ThreadEntry = void (*)(void* data);

class ThreadRegistry;

struct ThreadRecord {
    explicit ThreadRecord(Allocator& allocator) : name(allocator) {}

    ThreadRegistry* owner = nullptr; // null for the thread that built the registry
    u32 thread_id = 0;
    String name;
    ThreadEntry entry = nullptr; // null for the thread that built the registry
    void* data = nullptr;
    ThreadHandle handle = os::null_thread_handle; // null for the thread that built the registry
};

class ThreadRegistry {
public:
    // Records the calling thread under name.
    explicit ThreadRegistry(const char* name);
    ~ThreadRegistry();
    ThreadRegistry(const ThreadRegistry&) = delete;
    ThreadRegistry& operator=(const ThreadRegistry&) = delete;

    // Returns the new thread's id, or 0 when no thread was made. priority: 0 is normal.
    u32 create_thread(const char* name, ThreadEntry entry, void* data, i32 priority);
    // The handle of the live thread with that id; os::invalid_thread_handle when none is recorded.
    ThreadHandle thread_handle(u32 thread_id);
    // Drops the record with that id; an unknown id changes nothing.
    void remove_thread(u32 thread_id);
    // Waits until the thread has ended. Joining again, or joining an invalid handle, returns at
    // once.
    static void join(ThreadHandle handle);

    u32 thread_count();

private:
    static u32 thread_start(void* record);
    void free_record(ThreadRecord* record);

    Array<ThreadRecord*> records_;
    Mutex lock_;
};

// Names a thread for debuggers and system tools; names are cut to 15 bytes.
void set_thread_debug_name(u32 thread_id, const char* name);

// The process-wide registry, set by the application once built and cleared before it goes.
void set_thread_registry(ThreadRegistry* registry);
ThreadRegistry* thread_registry();

} // namespace korvalin
