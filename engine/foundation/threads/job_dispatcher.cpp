#include "foundation/threads/job_dispatcher.h"

#include "foundation/log.h"
#include "foundation/threads/thread_allocator.h"

#include <atomic>
#include <new>

namespace korvalin {

// One block per queued job; its JobBatch array follows it.
struct JobBatches {
    JobDecl declaration;
    u32 size; // items per batch
    // Counted down by every batch as it finishes; on a line of its own, so that finishing batches
    // do not pull the declaration away from the threads still reading it.
    alignas(64) std::atomic<u32> left;

    JobBatch* batch(u32 i) { return reinterpret_cast<JobBatch*>(this + 1) + i; }
};

namespace {

// Tasks handed to the pool per call.
constexpr u32 tasks_per_add = 32;

JobId run_inline(JobDecl& declaration) {
    declaration.first = 0;
    declaration.function(&declaration);
    return no_job;
}

JobBatches* make_batches(const JobDecl& declaration, u32 size, u32 count) {
    u64 bytes = sizeof(JobBatches) + u64(count) * sizeof(JobBatch);
    void* memory = thread_allocator().allocate(bytes, alignof(JobBatches)).pointer;
    if (!memory)
        return nullptr;
    JobBatches* batches = new (memory) JobBatches{declaration, size, {}};
    batches->left.store(count, std::memory_order_relaxed);
    for (u32 i = 0; i < count; ++i)
        *batches->batch(i) = {batches, i};
    return batches;
}

void free_batches(JobBatches* batches) {
    batches->~JobBatches();
    thread_allocator().deallocate(batches);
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

    JobBatches* batches = make_batches(declaration, size, count);
    JobId job = batches ? pool_->new_job() : no_job;
    if (job == no_job) {
        if (batches)
            free_batches(batches);
        if (after == no_job) {
            log_info("jobs", "No memory to queue %s: running it here", declaration.name);
            return run_inline(declaration);
        }
        log_info("jobs", "No memory to queue %s: dropped", declaration.name);
        return no_job;
    }
    // The submitter's hold keeps the job open between the calls.
    TaskEntry entries[tasks_per_add];
    for (u32 done = 0; done < count;) {
        u32 add = count - done < tasks_per_add ? count - done : tasks_per_add;
        for (u32 i = 0; i < add; ++i)
            entries[i] = {run_job_batch, batches->batch(done + i), declaration.name};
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
    JobBatch* batch = static_cast<JobBatch*>(context->data);
    JobBatches* batches = batch->batches;
    const JobDecl& declaration = batches->declaration;
    u32 first = batch->index * batches->size;
    u32 count =
        declaration.count - first < batches->size ? declaration.count - first : batches->size;
    JobDecl slice = JobDecl::slice(declaration, batch->index, first, count);
    declaration.function(&slice);
    if (batches->left.fetch_sub(1, std::memory_order_acq_rel) == 1)
        free_batches(batches);
}

} // namespace korvalin
