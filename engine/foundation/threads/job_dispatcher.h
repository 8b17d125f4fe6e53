// JobDispatcher: submits JobDecls to the ThreadPool as one task per batch under a new job id.
//
// The dispatcher only refers to the pool; the pool must outlive it. A job's batches share a copy
// of its declaration, kept in the job's data in the pool until the job is done; each batch's slice
// is cut from it on the thread that runs the batch, so batches share no mutable state, and a
// job's batches cost no allocation. Batches differ only in their index, so when the pool's queue is
// empty they are offered to it as one run; otherwise they are added a few dozen at a time, so that
// workers start on the first batches of a large job while the rest are still being added. A job
// of a single batch, submitted to the front with no job to wait for, runs at once on the calling
// thread and is reported as no_job.
//
// Threads: any thread may submit, start, release and ask; run and wait follow the pool's rule
// (a pool worker or a registered thread). Failure: no error results. When there is no memory to
// queue a job, one without a job to wait for runs at once on the calling thread; one that must
// wait for another cannot, and is dropped with a log message. Both report no_job.
#pragma once

#include "foundation/threads/job_decl.h"
#include "foundation/threads/thread_pool.h"

namespace korvalin {

class JobDispatcher {
public:
    explicit JobDispatcher(ThreadPool& pool) : pool_(&pool) {}

    // Queues the declaration's batches, after the job after when that is not no_job (the caller
    // must still hold after). The returned job carries the submitter's hold: release it.
    JobId submit(JobDecl& declaration, JobId after, const BatchPolicy& policy, bool front);
    // Submits and releases: the job runs without being waited for.
    JobId start(JobDecl& declaration, const BatchPolicy& policy, bool front);
    // Submits to the front, releases and waits until every batch has run.
    void run(JobDecl& declaration, const BatchPolicy& policy);

    void release(JobId job);
    void wait(JobId job);
    bool is_done(JobId job);

    ThreadPool& pool() { return *pool_; }

private:
    ThreadPool* pool_;
};

// The task function of every batch.
void run_job_batch(TaskContext* context);

} // namespace korvalin
