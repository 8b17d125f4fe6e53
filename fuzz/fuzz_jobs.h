// The job system the network fuzz targets hand their connections: made at the first call on the
// fuzzing thread, with no workers, so every job runs on the thread that waits for it.
#pragma once

#include "foundation/memory/memory_globals.h"
#include "foundation/threads/job_dispatcher.h"
#include "foundation/threads/thread_pool.h"
#include "foundation/threads/thread_registry.h"
#include "platform/os/thread.h"

inline korvalin::JobDispatcher& fuzz_jobs() {
    using namespace korvalin;
    static ThreadRegistry registry("main");
    static ThreadPool pool(0, &registry, default_allocator());
    static JobDispatcher jobs(pool);
    static bool registered = (pool.register_current_thread(os::current_thread_id()), true);
    (void)registered;
    return jobs;
}
