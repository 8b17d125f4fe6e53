// The CPU dispatcher: the threads on which scenes simulate. A scene hands each step to its
// dispatcher as a task; the default dispatcher runs tasks on its own worker threads, named
// "PxWorker%02d" from 00, or inline in submit_task when it has none.
//
// Ownership: a task belongs to whoever submits it and must live until its release has been
// called. The default dispatcher is made from the foundation's memory and goes with release,
// which finishes the queued tasks first and joins its workers; release it after every scene that
// uses it.
//
// Threads: submit_task from any thread. A task's run and then its release are called on one
// worker (or on the submitting thread when inline), never both at once for one task.
//
// Failure: creation returns null (reported) when memory or a thread cannot be had.
#pragma once

#include <cstdint>

namespace korvalin::physx {

class BaseTask {
public:
    virtual ~BaseTask() = default;
    virtual void run() = 0;
    // Called after run; the task may be reused or freed from here on.
    virtual void release() = 0;
    virtual const char* name() const = 0;

private:
    friend class DefaultDispatcher;
    BaseTask* next_queued_ = nullptr;
};

class CpuDispatcher {
public:
    virtual ~CpuDispatcher() = default;
    virtual void submit_task(BaseTask& task) = 0;
    virtual uint32_t worker_count() const = 0;
};

class DefaultCpuDispatcher : public CpuDispatcher {
public:
    virtual void release() = 0;
};

// affinity_masks (one per thread, or null) are accepted and ignored: the workers float.
DefaultCpuDispatcher* default_cpu_dispatcher_create(uint32_t thread_count,
                                                    const uint32_t* affinity_masks = nullptr);

} // namespace korvalin::physx
