// JobPool: a thread pool with its registry and dispatcher, set up as the program does: the
// calling thread registered as a helper and helping waits on. Header-only, so that benchmarks use
// it too. Build and destroy it on one thread.
#pragma once

#include "foundation/threads/job_dispatcher.h"

namespace korvalin::test {

struct JobPool {
    explicit JobPool(u32 workers, Allocator& allocator = default_allocator())
        : pool(workers, &registry, allocator), jobs(pool) {
        pool.register_current_thread(os::current_thread_id());
        pool.set_plain_wait(false);
    }

    ThreadRegistry registry{"main"};
    ThreadPool pool;
    JobDispatcher jobs;
};

} // namespace korvalin::test
