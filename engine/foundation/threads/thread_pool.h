// ThreadPool: worker threads, one shared task queue and the records of open jobs.
//
// A job is an id with tasks. It opens holding its submitter's hold; every task added counts one
// more unit, every finished task and the release of the hold one less, and at zero the job is
// done: its record goes, tasks deferred until it was done enter the back of the queue, and a
// thread waiting for it wakes. Workers take tasks from the front of the queue. Threads registered
// with the pool (the main and render threads) run queued tasks while they wait for a job or an
// event, their own tasks first.
//
// A change wakes only the threads that can use it: new tasks wake as many sleeping workers as
// there are tasks, and every waiting thread; a finished job wakes every waiting thread.
//
// Ownership: the pool owns its workers and their threads. It is itself the "thread_pool" proxy
// over the allocator it is given, and its records and arrays allocate through it. All jobs must be
// done before the pool is destroyed.
// Threads: any thread may add tasks, finish and release jobs and ask whether a job is done;
// wait_job and (once plain waits are off) wait_event_helping need a thread that has a worker
// record (a pool worker or a registered thread). Task functions run with no pool lock held.
// Failure: there are no error results. When the pool has no memory for a task it runs the task on
// the adding thread at once (and logs); when it has none for a job record, new_job returns no_job.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/queue.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/threads/event.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/thread_registry.h"

#include <atomic>

namespace korvalin {

using JobId = u32;
constexpr JobId no_job = 0xffffffffu;

class ThreadPool;

struct TaskContext {
    void* data;
    JobId job_id;
    ThreadPool* pool;
};

using TaskFunction = void (*)(TaskContext* context);

struct TaskEntry {
    TaskFunction function;
    void* data;
    const char* name;
};

struct Task {
    JobId job_id = no_job;
    TaskFunction function = nullptr;
    void* data = nullptr;
    const char* name = nullptr; // the job's name, for the submitter; the pool never reads it
    JobId after_job = no_job;   // a job that must be done before the task may be queued
    u32 submitter = 0;          // thread id of the adding thread
};

// What a worker's thread is doing, so that only threads that can use a change are woken.
enum class WorkerState : u32 {
    busy,     // running a task, or not in the pool at all
    sleeping, // in the worker loop with nothing queued: wants new tasks
    waiting,  // in wait_job or wait_event_helping: wants new tasks and finished jobs
};

struct ThreadPoolWorker {
    explicit ThreadPoolWorker(ThreadPool* owner)
        : pool(owner), work_available(false, false, "thread pool worker work available") {}

    ThreadPool* pool;
    // Set just after the record is published (a worker's id exists only once its thread does);
    // waiters look their record up without the pool lock.
    std::atomic<u32> thread_id{0};
    // Set when tasks are queued or a job is done while the thread sleeps or waits.
    Event work_available;
    // Written under the pool lock when the thread decides to wait, read by wakers after theirs.
    std::atomic<WorkerState> state{WorkerState::busy};
    std::atomic<bool> stop{false};
    bool owns_thread = false; // false for registered threads
};

struct JobRecord {
    JobId id;
    i32 open;      // the submitter's hold plus unfinished tasks
    Event* waiter; // the last thread that waits for the job, or null
    bool has_deferred;
};

class ThreadPool : public ProxyAllocator {
public:
    // Helping threads (main, render) a pool can take besides its own workers.
    static constexpr u32 max_registered_threads = 8;

    ThreadPool(u32 worker_count, ThreadRegistry* registry,
               Allocator& backing = default_allocator());
    ~ThreadPool() override;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Lets an existing thread help while it waits. False when the pool already has
    // max_registered_threads helpers or no memory for the record.
    bool register_current_thread(u32 thread_id);
    // While set (the initial state), wait_event_helping waits without running tasks.
    void set_plain_wait(bool plain) { plain_wait_.store(plain, std::memory_order_release); }

    JobId new_job();
    // Adds n tasks to job. after: no_job, or a job the caller still holds, which must be done
    // before the tasks enter the queue. front: the tasks go to the front (the last entry first).
    void add_tasks(JobId job, u32 n, const TaskEntry* entries, JobId after, bool front);
    void finish_task(JobId job);
    void release_job(JobId job) { finish_task(job); }
    // Returns when the job is done (at once for a done or unknown id), running tasks meanwhile.
    void wait_job(JobId job);
    // Runs one queued task, the caller's own first; false when the queue was empty.
    bool run_one_task(ThreadPoolWorker* worker);
    void wait_event_helping(Event* event);
    bool is_job_done(JobId job);

    u32 worker_count() const { return worker_count_.load(std::memory_order_acquire); }

private:
    static void worker_main(void* worker);
    bool steal_task(u32 thread_id, Task& task);
    bool take_task_locked(u32 thread_id, Task& task);
    ThreadPoolWorker* current_worker();
    ThreadPoolWorker* add_worker(bool owns_thread);
    JobRecord* find_job(JobId job);
    void run_task(const Task& task);
    // Wakes every waiting thread and up to sleepers sleeping workers.
    void wake_workers(u32 sleepers);

    ThreadRegistry* registry_;
    // Never reallocated: readers scan it without the lock up to worker_count_.
    Array<ThreadPoolWorker*> workers_;
    std::atomic<u32> worker_count_{0};
    std::atomic<bool> plain_wait_{true};
    Mutex lock_; // guards next_job_id_, tasks_, jobs_ and deferred_
    JobId next_job_id_ = 0;
    Queue<Task> tasks_;
    Array<JobRecord> jobs_;
    Array<Task> deferred_;
};

} // namespace korvalin
