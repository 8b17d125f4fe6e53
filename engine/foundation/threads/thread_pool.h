// ThreadPool: worker threads, one shared task queue and the records of open jobs.
//
// A job is an id with tasks. It opens holding its submitter's hold; every task added counts one
// more unit, every finished task and the release of the hold one less, and at zero the job is
// done: its record goes, tasks deferred until it was done enter the back of the queue, and a
// thread waiting for it wakes. Workers take tasks from the front of the queue. Threads registered
// with the pool (the main and render threads) run queued tasks while they wait for a job or an
// event, their own tasks first.
//
// A run of tasks that differ only in their data, a count of consecutive numbers (a job's batches),
// can instead be offered while the queue is empty: it then sits in the job's record as a range
// that any thread claims from with one compare-and-swap, ahead of everything queued after it,
// with no pool lock and no copy per task. Its adder, most often about to wait for the job, claims
// from it first without the lock, and spinning workers leave a new run to it for half a
// microsecond: a small run the adder finishes alone costs no cache-line transfers between cores,
// and a long one loses that much of each worker's start. A worker that finishes a task of the run
// counts down and claims the next on the same cache line. Tasks added to the front while a run is
// offered first put what is left of it into the queue, so the order stays as if it were queued.
// A job offers one run at most: its fields stay put until the job is done, so a thread that has
// claimed from it reads them without the lock.
//
// Idle workers spin a little on what is queued and offered before they sleep, so that work which
// follows work (the frame's jobs) is taken without a system call. A spinning worker that sees
// queued tasks first claims one of them, and only as many workers as there are unclaimed tasks
// go for the pool lock: one task does not pull every idle worker through the lock. A worker that
// finishes a task counts its job down without the lock (only the last unit of a job takes it, to
// retire the job's record) and takes its next task. New tasks wake every thread that waits for a
// job and, when no spinning worker can take them, a sleeping worker for each task but one (the
// adder, waiting for its job, takes that one); a worker that takes a task wakes up to two more
// sleepers while more tasks wait than workers spin. A finished job wakes every waiting thread.
// Sleeping and waking go through each thread's WakeWord, which costs one atomic add when its
// thread is awake.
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
#include "foundation/threads/short_lock.h"
#include "foundation/threads/thread_registry.h"
#include "foundation/threads/wake_word.h"

#include <atomic>
#include <chrono>

namespace korvalin {

using JobId = u32;
constexpr JobId no_job = 0xffffffffu;

class ThreadPool;
struct JobRecord;

// Bytes a job's submitter may keep with the job while it is open.
constexpr u32 job_data_bytes = 256;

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
    const char* name = nullptr;  // the job's name, for the submitter; the pool never reads it
    JobId after_job = no_job;    // a job that must be done before the task may be queued
    u32 submitter = 0;           // thread id of the adding thread
    JobRecord* record = nullptr; // job_id's record, which lives while the task is unfinished
};

// What a worker's thread is doing, so that only threads that can use a change are woken.
enum class WorkerState : u32 {
    busy,          // running a task, spinning, or not in the pool at all
    sleeping,      // in the worker loop asleep on its wake word: wants new tasks
    waiting,       // in wait_job: wants new tasks and finished jobs, on its wake word
    waiting_event, // in wait_event_helping: wants new tasks and finished jobs, on work_available
};

struct ThreadPoolWorker {
    explicit ThreadPoolWorker(ThreadPool* owner)
        : pool(owner), work_available(false, false, "thread pool worker work available") {}

    ThreadPool* pool;
    // Set just after the record is published (a worker's id exists only once its thread does);
    // waiters look their record up without the pool lock.
    std::atomic<u32> thread_id{0};
    // Where the worker loop and wait_job sleep; notified when tasks are queued or a job is done
    // while the thread sleeps or waits, and when the pool stops.
    WakeWord wake;
    // Set for the same reasons while the thread is in wait_event_helping, which must also wake
    // for the event it waits on.
    Event work_available;
    // Written under the pool lock when the thread decides to wait, read by wakers after theirs;
    // only its own thread changes it, except a waker that claims a sleeper.
    std::atomic<WorkerState> state{WorkerState::busy};
    std::atomic<bool> stop{false};
    bool owns_thread = false; // false for registered threads
    // The last offer this thread made, so that it claims from it without the pool lock when it
    // waits; only its own thread uses them.
    JobRecord* offered = nullptr;
    JobId offered_job = no_job;
};

// Records stay where they are from new_job until the job is done, and are then kept for later
// jobs: a queued task points at its job's record, so that finishing it counts down without the
// pool lock. Only the unit that brings open to zero takes the lock, to retire the record.
// Aligned to a cache line: tasks of different jobs finish without disturbing each other.
struct alignas(64) JobRecord {
    // Written under the lock; read without it by threads that hold a unit of the job, for which
    // it cannot change, and by a waiter that has seen the record, to learn that the job is done.
    std::atomic<JobId> id{no_job};
    std::atomic<i32> open{0}; // the submitter's hold plus unfinished tasks
    // The job's offered run (see ThreadPool::offer_tasks): the job's id, the next position to
    // claim and the end, packed so that one compare-and-swap claims. Beside open: a worker that
    // finishes a task of the run and claims the next touches one line.
    std::atomic<u64> offer{0};
    // What the run's tasks share, written before offer shows the run and unchanged until the job
    // is done: a thread that has claimed from the run holds a unit, so it may read them.
    TaskFunction offer_function = nullptr;
    const char* offer_name = nullptr;
    u32 offer_first = 0;
    u32 offer_submitter = 0;
    bool offer_reverse = false;
    bool offered = false;       // the job has made its one offer; under the lock
    WakeWord* waiter = nullptr; // the last thread that waits for the job, or null; under the lock
    bool has_deferred = false;  // under the lock
    JobRecord* next_free = nullptr; // in the pool's list of retired records
    // What the job's submitter keeps with it (see ThreadPool::job_data); on a line of its own,
    // away from open, which every finishing task writes.
    alignas(64) u8 data[job_data_bytes];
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
    // Offers count tasks of job, each calling function with the data first + i (i < count), as
    // add_tasks would queue them (with no job to wait for). False, with nothing added, when the
    // run cannot be offered: tasks are queued or another run is offered, the job has made its
    // offer already, is not open, or count is over max_offer; add them with add_tasks then.
    bool offer_tasks(JobId job, TaskFunction function, u32 first, u32 count, const char* name,
                     bool front);
    static constexpr u32 max_offer = 0xffff;
    void finish_task(JobId job);
    void release_job(JobId job) { finish_task(job); }
    // Returns when the job is done (at once for a done or unknown id), running tasks meanwhile.
    void wait_job(JobId job);
    // Runs one queued task, the caller's own first; false when the queue was empty.
    bool run_one_task(ThreadPoolWorker* worker);
    void wait_event_helping(Event* event);
    bool is_job_done(JobId job);
    // job_data_bytes of memory, aligned to 16, that stays with the job until it is done, for
    // whoever holds a unit of it (its submitter, or a task of it while it runs): the job's tasks
    // can share what their submitter wrote there without an allocation of their own. Null for a
    // job that is not open.
    void* job_data(JobId job);

    u32 worker_count() const { return worker_count_.load(std::memory_order_acquire); }

private:
    static void worker_main(void* worker);
    bool steal_task(u32 thread_id, Task& task);
    bool take_task_locked(u32 thread_id, Task& task);
    // Counts one unit of the record's job down; true when that was the last one, and the caller
    // must then retire the record.
    static bool count_down(JobRecord* record) {
        return record->open.fetch_sub(1, std::memory_order_acq_rel) == 1;
    }
    // Under the lock, for a job whose count reached zero: its deferred tasks enter the queue
    // (released counts them), the record goes and its waiter is woken.
    void retire_locked(JobRecord* record, u32& released);
    // Counts down a finished task of record's job, retiring the record when it was the last.
    void finish_record(JobRecord* record);
    // A worker's way to a task: claims one of the unclaimed queued tasks, then takes the front
    // one. False when nothing was left to claim or another thread took it first.
    bool claim_task(Task& task);
    // Finishes the worker's task and takes the next one: the retiring of a finished job and the
    // take share one lock hold.
    bool finish_and_take(JobRecord* finished, Task& next);
    // Spins while no task is unclaimed and the word holds seen; true when something turned up.
    bool spin_for_work(const WakeWord& word, u32 seen, const std::atomic<bool>& stop,
                       std::chrono::nanoseconds grace);
    // Claims the next task of record's offered run when the run is live and, unless tag is
    // no_job, of that job; clears offer_ when it claims the last one.
    bool claim_offered(JobRecord* record, JobId tag, Task& task);
    bool claim_offered_front(Task& task);
    // The task at position of record's run of job, which ends at end.
    static Task offered_task(JobRecord* record, JobId job, u32 position, u32 end);
    // Under the lock: the task the queue gives first (the offered run's next, else the queue's
    // front), and what is left of the offered run moved to the queue's front.
    bool take_front_locked(Task& task);
    void withdraw_offer_locked();
    // What is left of the offered run, or 0.
    u32 offered_tasks();
    // Sets the calling thread's own state, keeping the count of waiting threads.
    void set_state(ThreadPoolWorker* worker, WorkerState state);
    ThreadPoolWorker* current_worker();
    ThreadPoolWorker* add_worker(bool owns_thread);
    JobRecord* find_job(JobId job);
    // The record of a job the caller holds a unit of, found without the lock when it is still in
    // recent_; null when it must be looked for under the lock.
    JobRecord* find_held_job(JobId job);
    void run_task(const Task& task);
    // Wakes every waiting thread, and a sleeping worker for each of the tasks but one that the
    // spinning ones cannot take.
    void wake_workers(u32 tasks);
    // Called by a worker that has just taken a task: wakes up to two more sleepers while more
    // tasks are queued than workers spin.
    void relay_wake();
    // Wakes sleeping workers for the tasks that the spinning ones cannot take.
    void wake_sleepers(u32 tasks);
    void set_queued_locked() { queued_.store(tasks_.size(), std::memory_order_release); }

    // Read on every call and written almost never.
    ThreadRegistry* registry_;
    // Never reallocated: readers scan it without the lock up to worker_count_.
    Array<ThreadPoolWorker*> workers_;
    std::atomic<u32> worker_count_{0};
    std::atomic<bool> plain_wait_{true};
    // Threads in state sleeping, and in waiting or waiting_event: wakers scan the workers only
    // when one of them is nonzero.
    alignas(64) std::atomic<u32> sleepers_{0};
    std::atomic<u32> waiters_{0};
    // Guards next_job_id_, tasks_, jobs_ and deferred_, which share its cache line. Short and not
    // re-entrant: nothing done under it calls back into the pool (growing an array takes only
    // the proxy's own lock).
    alignas(64) ShortLock lock_;
    JobId next_job_id_ = 0;
    Queue<Task> tasks_;
    Array<JobRecord*> jobs_; // open jobs, in creation order
    JobRecord* free_records_ = nullptr;
    Array<Task> deferred_;
    // What spinning threads watch, read without the lock: tasks_.size() and the workers on their
    // way to take one of them.
    alignas(64) std::atomic<u32> queued_{0};
    std::atomic<u32> claims_{0};
    // The record whose run is offered, or null; set under the lock, cleared by whoever ends the
    // run (the claimer of its last task, or a withdrawal under the lock).
    std::atomic<JobRecord*> offer_{nullptr};
    // The workers spinning: written as each starts and stops, read only by wakers, so on a line
    // of its own, away from the words the spinners watch.
    alignas(64) std::atomic<u32> spinning_{0};
    // The latest job of each value of the id's low bits, written under the lock by new_job.
    static constexpr u32 recent_jobs = 64;
    alignas(64) std::atomic<JobRecord*> recent_[recent_jobs] = {};
};

} // namespace korvalin
