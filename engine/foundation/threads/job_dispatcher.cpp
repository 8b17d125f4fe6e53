#include "foundation/threads/job_dispatcher.h"

#include "foundation/log.h"

#include <new>

namespace korvalin {

namespace {

// What a job's batches share, kept in the job's data in the pool.
struct JobBatches {
    JobDecl declaration;
    u32 size; // items per batch
};
static_assert(sizeof(JobBatches) <= job_data_bytes && alignof(JobBatches) <= 16);

// Tasks handed to the pool per call.
constexpr u32 tasks_per_add = 32;

JobId run_inline(JobDecl& declaration) {
    declaration.first = 0;
    declaration.function(&declaration);
    return no_job;
}

} // namespace

JobId JobDispatcher::submit(JobDecl& declaration, JobId after, const BatchPolicy& policy,
                            bool front) {
    u32 n = declaration.count;
    if (n == 0)
        return no_job;
    u32 size = batch_size(n, policy);
    if (size == 0)
        size = n; // a policy with neither target nor minimum: one batch
    u32 count = u32((u64(n) + size - 1) / size);
    if (count == 1 && front && after == no_job)
        return run_inline(declaration);

    JobId job = pool_->new_job();
    if (job == no_job) {
        if (after == no_job) {
            log_info("jobs", "No memory to queue %s: running it here", declaration.name);
            return run_inline(declaration);
        }
        log_info("jobs", "No memory to queue %s: dropped", declaration.name);
        return no_job;
    }
    new (pool_->job_data(job)) JobBatches{declaration, size};
    // Batches differ only in their index: offered as one run when the queue is empty.
    if (after == no_job &&
        pool_->offer_tasks(job, run_job_batch, 0, count, declaration.name, front))
        return job;
    // The submitter's hold keeps the job open between the calls. A task's data is its batch's
    // index.
    TaskEntry entries[tasks_per_add];
    for (u32 done = 0; done < count;) {
        u32 add = count - done < tasks_per_add ? count - done : tasks_per_add;
        for (u32 i = 0; i < add; ++i)
            entries[i] = {run_job_batch, reinterpret_cast<void*>(uintptr_t(done + i)),
                          declaration.name};
        pool_->add_tasks(job, add, entries, after, front);
        done += add;
    }
    return job;
}

JobId JobDispatcher::start(JobDecl& declaration, const BatchPolicy& policy, bool front) {
    JobId job = submit(declaration, no_job, policy, front);
    release(job);
    return job;
}

void JobDispatcher::run(JobDecl& declaration, const BatchPolicy& policy) {
    JobId job = submit(declaration, no_job, policy, true);
    if (job != no_job) {
        pool_->release_job(job);
        pool_->wait_job(job);
    }
}

void JobDispatcher::release(JobId job) {
    if (job != no_job)
        pool_->release_job(job);
}

void JobDispatcher::wait(JobId job) {
    if (job != no_job)
        pool_->wait_job(job);
}

bool JobDispatcher::is_done(JobId job) {
    return job == no_job || pool_->is_job_done(job);
}

void run_job_batch(TaskContext* context) {
    // The running task holds a unit of its job, so the job's data is there.
    const auto* batches = static_cast<const JobBatches*>(context->pool->job_data(context->job_id));
    const JobDecl& declaration = batches->declaration;
    u32 index = u32(reinterpret_cast<uintptr_t>(context->data));
    u32 first = index * batches->size;
    u32 count =
        declaration.count - first < batches->size ? declaration.count - first : batches->size;
    JobDecl slice = JobDecl::slice(declaration, index, first, count);
    declaration.function(&slice);
}

} // namespace korvalin
