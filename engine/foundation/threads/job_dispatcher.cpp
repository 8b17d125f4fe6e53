#include "foundation/threads/job_dispatcher.h"

#include "foundation/log.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/threads/thread_allocator.h"

namespace korvalin {

namespace {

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
    u32 batches = u32((u64(n) + size - 1) / size);
    if (batches == 1 && front && after == no_job)
        return run_inline(declaration);

    ScopedTempAllocator temp(thread_temp_pool());
    Array<TaskEntry> entries(temp);
    entries.set_capacity(batches > 4 ? batches : 4);
    bool ready = entries.capacity() >= batches;
    for (u32 i = 0; ready && i < batches; ++i) {
        JobBatch* batch = make_object<JobBatch>(thread_allocator());
        if (!batch) {
            ready = false;
            break;
        }
        u32 first = i * size;
        u32 count = n - first < size ? n - first : size;
        batch->function = declaration.function;
        batch->slice = JobDecl::slice(declaration, i, first, count);
        entries.push_back({run_job_batch, batch, declaration.name});
    }
    JobId job = ready ? pool_->new_job() : no_job;
    if (job == no_job) {
        for (TaskEntry& entry : entries)
            delete_object(thread_allocator(), static_cast<JobBatch*>(entry.data));
        if (after == no_job) {
            log_info("jobs", "No memory to queue %s: running it here", declaration.name);
            return run_inline(declaration);
        }
        log_info("jobs", "No memory to queue %s: dropped", declaration.name);
        return no_job;
    }
    pool_->add_tasks(job, batches, entries.data(), after, front);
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
    batch->function(&batch->slice);
    delete_object(thread_allocator(), batch);
}

} // namespace korvalin
