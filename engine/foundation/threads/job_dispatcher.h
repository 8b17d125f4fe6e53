// JobDispatcher: submits JobDecls to the ThreadPool as one task per batch under a new job id.
//
// The dispatcher only refers to the pool; the pool must outlive it. The batches of a job share one
// block from the "thread" allocator: a copy of the declaration and one JobBatch per batch. Each
// batch's slice is cut from that copy on the thread that runs it, so batches share no mutable
// state, and the batch that finishes last frees the block: one allocation per job rather than one
// per batch, which the submitter would otherwise pay for before any batch could start. Tasks are
// added to the pool a few dozen at a time, so that workers start on the first batches of a large
// job while the rest are still being added. A job of a single batch, submitted to the front with
// no job to wait for, runs at once on the calling thread and is reported as no_job.
//
// Threads: any thread may submit, start, release and ask; run and wait follow the pool's rule
// (a pool worker or a registered thread). Failure: no error results. When there is no memory to
// queue a job, one without a job to wait for runs at once on the calling thread; one that must
// wait for another cannot, and is dropped with a log message. Both report no_job.
#pragma once

#include "foundation/threads/job_decl.h"
#include "foundation/threads/thread_pool.h"

namespace korvalin {

struct JobBatches;

// What a batch's task carries: the job's shared block and the batch's place in it.
struct JobBatch {
    JobBatches* batches;
    u32 index;
};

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
