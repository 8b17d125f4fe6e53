#include "foundation/threads/thread_pool.h"

#include "foundation/log.h"
#include "foundation/threads/cpu_relax.h"

#include <chrono>
#include <thread>

namespace korvalin {

namespace {

// Long enough to bridge the gaps between the jobs of a frame, short enough that idle workers soon
// give their cores back to the rest of the machine.
constexpr std::chrono::microseconds spin_time{50};

const std::atomic<bool> never_stops{false};

// How long a spinning worker leaves a run just offered to its adder, which is most often about to
// wait for it and help: a small run the adder finishes alone costs no cache-line transfers between
// cores, and a long one loses this much of each worker's start.
constexpr std::chrono::nanoseconds offer_grace{500};

// A record's offer word: the job's id, the next position to claim and the end of the run.
constexpr u64 offer_word(JobId job, u32 next, u32 end) {
    return u64(job) << 32 | u64(next) << 16 | u64(end);
}
constexpr JobId offer_job(u64 word) {
    return JobId(word >> 32);
}
constexpr u32 offer_next(u64 word) {
    return u32(word >> 16) & 0xffff;
}
constexpr u32 offer_end(u64 word) {
    return u32(word) & 0xffff;
}
constexpr u64 offer_step = u64(1) << 16;

} // namespace

ThreadPool::ThreadPool(u32 worker_count, ThreadRegistry* registry, Allocator& backing)
    : ProxyAllocator("thread_pool", backing), registry_(registry), workers_(*this), tasks_(*this),
      jobs_(*this), deferred_(*this) {
    workers_.set_capacity(worker_count + max_registered_threads);
    for (u32 i = 0; i < worker_count; ++i) {
        ThreadPoolWorker* worker = add_worker(true);
        if (!worker)
            break;
        u32 thread_id = registry_->create_thread("thread pool worker", worker_main, worker, 0);
        worker->thread_id.store(thread_id, std::memory_order_relaxed);
        if (thread_id == 0) {
            // The registry has logged why; the pool goes on with the workers it has.
            worker_count_.fetch_sub(1, std::memory_order_release);
            workers_.pop_back();
            delete_object(*this, worker);
            break;
        }
    }
}

ThreadPool::~ThreadPool() {
    u32 count = worker_count();
    for (u32 i = 0; i < count; ++i) {
        ThreadPoolWorker* worker = workers_[i];
        // The handle is fetched first: once stopped, the thread ends and its record goes.
        ThreadHandle handle =
            worker->owns_thread
                ? registry_->thread_handle(worker->thread_id.load(std::memory_order_relaxed))
                : os::invalid_thread_handle;
        worker->stop.store(true, std::memory_order_release);
        worker->wake.notify();
        worker->work_available.set();
        if (worker->owns_thread)
            ThreadRegistry::join(handle);
    }
    // Freed only once every worker has ended: a worker that has just finished the last task may
    // still be setting the other workers' events.
    for (u32 i = 0; i < count; ++i)
        delete_object(*this, workers_[i]);
    // Records of jobs left open are freed too; nothing can finish them any more.
    for (JobRecord* record : jobs_)
        delete_object(*this, record);
    while (free_records_) {
        JobRecord* record = free_records_;
        free_records_ = record->next_free;
        delete_object(*this, record);
    }
}

ThreadPoolWorker* ThreadPool::add_worker(bool owns_thread) {
    ShortLockHold hold(lock_);
    if (workers_.size() == workers_.capacity())
        return nullptr;
    ThreadPoolWorker* worker = make_object<ThreadPoolWorker>(*this, this);
    if (!worker)
        return nullptr;
    worker->owns_thread = owns_thread;
    workers_.push_back(worker);
    worker_count_.store(workers_.size(), std::memory_order_release);
    return worker;
}

bool ThreadPool::register_current_thread(u32 thread_id) {
    ThreadPoolWorker* worker = add_worker(false);
    if (!worker) {
        log_info("thread_pool", "Cannot register thread %u", thread_id);
        return false;
    }
    worker->thread_id.store(thread_id, std::memory_order_relaxed);
    return true;
}

JobId ThreadPool::new_job() {
    ShortLockHold hold(lock_);
    JobRecord* record = free_records_;
    if (record)
        free_records_ = record->next_free;
    else
        record = make_object<JobRecord>(*this);
    u32 before = jobs_.size();
    if (record)
        jobs_.push_back(record);
    if (jobs_.size() == before) {
        if (record) {
            record->next_free = free_records_;
            free_records_ = record;
        }
        log_info("thread_pool", "No memory for a job record");
        return no_job;
    }
    JobId id = next_job_id_;
    // no_job never names a job, even after the counter wraps.
    next_job_id_ = next_job_id_ + 1 == no_job ? 0 : next_job_id_ + 1;
    record->open.store(1, std::memory_order_relaxed);
    record->waiter = nullptr;
    record->has_deferred = false;
    record->offered = false;
    record->id.store(id, std::memory_order_release);
    recent_[id % recent_jobs].store(record, std::memory_order_release);
    return id;
}

void ThreadPool::add_tasks(JobId job, u32 n, const TaskEntry* entries, JobId after, bool front) {
    if (n == 0)
        return;
    u32 submitter = os::current_thread_id();
    bool queued;
    bool deferred = false;
    {
        ShortLockHold hold(lock_);
        JobRecord* record = find_job(job);
        if (record)
            record->open.fetch_add(i32(n), std::memory_order_relaxed);
        // The queue always has room for every deferred task as well, so that the tasks a
        // finishing job releases never need memory.
        JobRecord* after_record = after == no_job ? nullptr : find_job(after);
        deferred = after_record != nullptr;
        // Tasks put to the front come before what is left of an offered run, which therefore
        // moves to the queue first.
        bool withdraw = front && !deferred && offer_.load(std::memory_order_relaxed);
        u32 offered_left = withdraw ? offered_tasks() : 0;
        queued = record && tasks_.reserve(tasks_.size() + deferred_.size() + n + offered_left);
        if (queued && after_record) {
            if (deferred_.capacity() < deferred_.size() + n)
                deferred_.grow(deferred_.size() + n);
            queued = deferred_.capacity() >= deferred_.size() + n;
        }
        auto task_of = [&](u32 i) {
            return Task{job,   entries[i].function, entries[i].data, entries[i].name,
                        after, submitter,           record};
        };
        if (queued && withdraw)
            withdraw_offer_locked();
        for (u32 i = 0; queued && i < n; ++i) {
            Task task = task_of(i);
            if (after_record) {
                deferred_.push_back(task);
                after_record->has_deferred = true;
            } else if (front) {
                tasks_.push_front(task);
            } else {
                tasks_.push_back(task);
            }
        }
        set_queued_locked();
    }
    if (!queued) {
        // Out of memory, or a job that is not open: the work is done here rather than lost.
        log_info("thread_pool", "Running %u tasks of %s on the adding thread", n,
                 entries[0].name ? entries[0].name : "a job");
        for (u32 i = 0; i < n; ++i) {
            TaskContext context{entries[i].data, job, this};
            entries[i].function(&context);
            finish_task(job);
        }
        return;
    }
    if (!deferred) // deferred tasks cannot run yet: nobody needs to wake for them
        wake_workers(n);
}

bool ThreadPool::offer_tasks(JobId job, TaskFunction function, u32 first, u32 count,
                             const char* name, bool front) {
    if (count == 0 || count > max_offer)
        return false;
    u32 submitter = os::current_thread_id();
    JobRecord* record;
    {
        ShortLockHold hold(lock_);
        // Only into an empty queue: the run then comes first, as it would if it were queued.
        if (!tasks_.empty() || offer_.load(std::memory_order_relaxed))
            return false;
        record = find_job(job);
        // One offer per job: the run's fields stay put for as long as the job is open, so a
        // claimer may read them without the lock.
        if (!record || record->offered)
            return false;
        record->offered = true;
        record->open.fetch_add(i32(count), std::memory_order_relaxed);
        record->offer_function = function;
        record->offer_name = name;
        record->offer_first = first;
        record->offer_submitter = submitter;
        record->offer_reverse = front; // from the front the last task comes first
        record->offer.store(offer_word(job, 0, count), std::memory_order_release);
        offer_.store(record, std::memory_order_release);
    }
    if (ThreadPoolWorker* worker = current_worker()) {
        worker->offered = record;
        worker->offered_job = job;
    }
    wake_workers(count);
    return true;
}

bool ThreadPool::claim_offered(JobRecord* record, JobId tag, Task& task) {
    u64 word = record->offer.load(std::memory_order_acquire);
    do {
        if (offer_next(word) >= offer_end(word) || (tag != no_job && offer_job(word) != tag))
            return false;
    } while (!record->offer.compare_exchange_weak(
        word, word + offer_step, std::memory_order_acq_rel, std::memory_order_acquire));
    u32 next = offer_next(word);
    u32 end = offer_end(word);
    if (next + 1 == end) {
        // The claimer holds a unit of the job, so the record cannot have been offered anew.
        JobRecord* expected = record;
        offer_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel,
                                       std::memory_order_relaxed);
    }
    task = offered_task(record, offer_job(word), next, end);
    return true;
}

Task ThreadPool::offered_task(JobRecord* record, JobId job, u32 position, u32 end) {
    u32 index = record->offer_reverse ? end - 1 - position : position;
    return Task{job,
                record->offer_function,
                reinterpret_cast<void*>(uintptr_t(record->offer_first + index)),
                record->offer_name,
                no_job,
                record->offer_submitter,
                record};
}

bool ThreadPool::claim_offered_front(Task& task) {
    JobRecord* record = offer_.load(std::memory_order_acquire);
    return record && claim_offered(record, no_job, task);
}

bool ThreadPool::take_front_locked(Task& task) {
    if (claim_offered_front(task))
        return true;
    if (tasks_.empty())
        return false;
    task = tasks_.pop_front();
    set_queued_locked();
    return true;
}

void ThreadPool::withdraw_offer_locked() {
    JobRecord* record = offer_.load(std::memory_order_acquire);
    if (!record)
        return;
    u64 word = record->offer.load(std::memory_order_acquire);
    while (offer_next(word) < offer_end(word) &&
           !record->offer.compare_exchange_weak(
               word, offer_word(offer_job(word), offer_end(word), offer_end(word)),
               std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
    u32 next = offer_next(word);
    u32 end = offer_end(word);
    if (next >= end)
        return; // its last claimer ends the run
    // Pushed to the front from the last position back, so that the next position comes first.
    for (u32 position = end; position-- > next;)
        tasks_.push_front(offered_task(record, offer_job(word), position, end));
    set_queued_locked();
    JobRecord* expected = record;
    offer_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel,
                                   std::memory_order_relaxed);
}

u32 ThreadPool::offered_tasks() {
    JobRecord* record = offer_.load(std::memory_order_acquire);
    if (!record)
        return 0;
    u64 word = record->offer.load(std::memory_order_acquire);
    return offer_next(word) < offer_end(word) ? offer_end(word) - offer_next(word) : 0;
}

void ThreadPool::finish_task(JobId job) {
    if (JobRecord* record = find_held_job(job)) {
        finish_record(record);
        return;
    }
    u32 released = 0;
    {
        ShortLockHold hold(lock_);
        JobRecord* record = find_job(job);
        if (!record || !count_down(record))
            return;
        retire_locked(record, released);
    }
    // Other threads waiting for this job learn that it is done from their own event.
    wake_workers(released);
}

void ThreadPool::finish_record(JobRecord* record) {
    if (!count_down(record))
        return;
    u32 released = 0;
    {
        ShortLockHold hold(lock_);
        retire_locked(record, released);
    }
    wake_workers(released);
}

void ThreadPool::retire_locked(JobRecord* record, u32& released) {
    JobId job = record->id.load(std::memory_order_relaxed);
    if (record->has_deferred) {
        u32 kept = 0;
        for (u32 i = 0; i < deferred_.size(); ++i) {
            if (deferred_[i].after_job == job) {
                tasks_.push_back(deferred_[i]); // room was reserved when it was deferred
                ++released;
            } else {
                deferred_[kept++] = deferred_[i];
            }
        }
        deferred_.resize(kept);
        set_queued_locked();
    }
    for (JobRecord*& open : jobs_) {
        if (open == record) {
            jobs_.erase(&open);
            break;
        }
    }
    // Notified under the lock: wait_job looks for the record under it before it lets a word of
    // its own stack go.
    if (record->waiter)
        record->waiter->notify();
    // Released: a waiter that reads it without the lock sees everything the job's tasks did.
    record->id.store(no_job, std::memory_order_release);
    record->next_free = free_records_;
    free_records_ = record;
}

void ThreadPool::wake_workers(u32 tasks) {
    if (waiters_.load(std::memory_order_acquire) != 0) {
        u32 count = worker_count();
        for (u32 i = 0; i < count; ++i) {
            ThreadPoolWorker* worker = workers_[i];
            WorkerState state = worker->state.load(std::memory_order_acquire);
            if (state == WorkerState::waiting)
                worker->wake.notify();
            else if (state == WorkerState::waiting_event)
                worker->work_available.set();
        }
    }
    // The adding thread wakes a sleeper for each task but one, which it most often takes itself
    // as it waits for the job. Woken in turn (one by the adder, more by each worker that takes a
    // task), a batch would reach its last worker only after a chain of wake latencies, and on a
    // virtual machine a single wake can take milliseconds: woken at once, the workers arrive
    // within the slowest one. relay_wake still wakes sleepers for what is left over.
    wake_sleepers(tasks > 1 ? tasks - 1 : tasks);
}

// Two at a time: the woken workers double at each step, so a long batch has every worker within
// a few wake latencies, while the adder still pays for one.
void ThreadPool::relay_wake() {
    if (sleepers_.load(std::memory_order_acquire) == 0)
        return;
    u32 queued = queued_.load(std::memory_order_acquire) + offered_tasks();
    if (queued > spinning_.load(std::memory_order_acquire))
        wake_sleepers(queued < 2 ? queued : 2);
}

void ThreadPool::wake_sleepers(u32 tasks) {
    // A worker goes to sleep under the lock after it looked at the queue there, and the adder
    // changed the queue under it before it came here: the sleeper is either counted here or saw
    // the tasks. A worker that stopped spinning did so before that look, too.
    if (tasks == 0 || sleepers_.load(std::memory_order_acquire) == 0)
        return;
    u32 spinners = spinning_.load(std::memory_order_acquire);
    u32 sleepers = tasks > spinners ? tasks - spinners : 0;
    u32 count = worker_count();
    for (u32 i = 0; sleepers > 0 && i < count; ++i) {
        ThreadPoolWorker* worker = workers_[i];
        WorkerState state = worker->state.load(std::memory_order_acquire);
        if (state == WorkerState::sleeping &&
            worker->state.compare_exchange_strong(state, WorkerState::busy)) {
            // Claimed: the next task goes to another sleeper, not to one already woken.
            sleepers_.fetch_sub(1, std::memory_order_acq_rel);
            worker->wake.notify();
            --sleepers;
        }
    }
}

void ThreadPool::set_state(ThreadPoolWorker* worker, WorkerState state) {
    WorkerState old = worker->state.load(std::memory_order_relaxed);
    if (old == state)
        return;
    auto waits = [](WorkerState s) {
        return s == WorkerState::waiting || s == WorkerState::waiting_event;
    };
    // Counted before the state shows: a waker that sees the state also sees the count.
    if (waits(state) && !waits(old))
        waiters_.fetch_add(1, std::memory_order_acq_rel);
    worker->state.store(state, std::memory_order_release);
    if (waits(old) && !waits(state))
        waiters_.fetch_sub(1, std::memory_order_acq_rel);
}

JobRecord* ThreadPool::find_job(JobId job) {
    for (JobRecord* record : jobs_) {
        if (record->id.load(std::memory_order_relaxed) == job)
            return record;
    }
    return nullptr;
}

JobRecord* ThreadPool::find_held_job(JobId job) {
    // A record cannot be retired while the caller holds a unit of its job, and no other record
    // carries the job's id: when the id matches, it is the job's record and stays so.
    JobRecord* record = recent_[job % recent_jobs].load(std::memory_order_acquire);
    return record && record->id.load(std::memory_order_acquire) == job ? record : nullptr;
}

void* ThreadPool::job_data(JobId job) {
    if (JobRecord* record = find_held_job(job))
        return record->data;
    ShortLockHold hold(lock_);
    JobRecord* record = find_job(job);
    return record ? record->data : nullptr;
}

bool ThreadPool::is_job_done(JobId job) {
    ShortLockHold hold(lock_);
    return find_job(job) == nullptr;
}

void ThreadPool::run_task(const Task& task) {
    TaskContext context{task.data, task.job_id, this};
    task.function(&context);
    finish_record(task.record);
}

bool ThreadPool::claim_task(Task& task) {
    if (claim_offered_front(task)) {
        relay_wake();
        return true;
    }
    u32 claims = claims_.load(std::memory_order_acquire);
    do {
        if (claims >= queued_.load(std::memory_order_acquire))
            return false;
    } while (!claims_.compare_exchange_weak(claims, claims + 1, std::memory_order_acq_rel,
                                            std::memory_order_acquire));
    // The claimer is owed a task and the lock guards only a pop, so it spins for the lock,
    // giving its core up now and then for an owner that was preempted, rather than sleep on it:
    // one sleeper makes every later owner of the lock pay for a wake.
    for (u32 round = 1; !lock_.try_lock(); ++round) {
        cpu_relax();
        if (round % 256 == 0)
            std::this_thread::yield();
    }
    bool taken = !tasks_.empty();
    if (taken) {
        task = tasks_.pop_front();
        set_queued_locked();
    }
    // Given back while the queue count is already lower, so that no spinner sees a task
    // unclaimed that is gone.
    claims_.fetch_sub(1, std::memory_order_acq_rel);
    lock_.unlock();
    if (taken)
        relay_wake();
    return taken;
}

bool ThreadPool::finish_and_take(JobRecord* finished, Task& next) {
    if (!count_down(finished))
        return claim_task(next);
    u32 released = 0;
    bool taken;
    {
        ShortLockHold hold(lock_);
        retire_locked(finished, released);
        taken = take_front_locked(next);
    }
    wake_workers(released);
    if (taken)
        relay_wake();
    return taken;
}

bool ThreadPool::spin_for_work(const WakeWord& word, u32 seen, const std::atomic<bool>& stop,
                               std::chrono::nanoseconds grace) {
    auto deadline = std::chrono::steady_clock::now() + spin_time;
    std::chrono::steady_clock::time_point offer_seen{};
    for (u32 round = 1;; ++round) {
        if (queued_.load(std::memory_order_acquire) > claims_.load(std::memory_order_acquire) ||
            word.changed_since(seen) || stop.load(std::memory_order_relaxed))
            return true;
        if (offer_.load(std::memory_order_relaxed)) {
            // Only the pool's line is watched while the adder has its start; a run whose last
            // task is claimed shows until its claimer clears offer_, which a preempted claimer
            // may not do for a while, so the run's own word says whether anything is left.
            auto now = std::chrono::steady_clock::now();
            // Work that follows work: a spinner that sees runs offered keeps spinning, even when
            // their adders finish them alone, rather than sleep and make the next adder wake it.
            if (offer_seen == std::chrono::steady_clock::time_point{}) {
                offer_seen = now;
                deadline = now + spin_time;
            }
            if (now - offer_seen >= grace && offered_tasks() != 0)
                return true;
        } else {
            offer_seen = {};
        }
        cpu_relax();
        if (round % 64 == 0 && std::chrono::steady_clock::now() > deadline)
            return false;
    }
}

void ThreadPool::worker_main(void* data) {
    ThreadPoolWorker* worker = static_cast<ThreadPoolWorker*>(data);
    ThreadPool* pool = worker->pool;
    Task task;
    bool have_task = false;
    while (!worker->stop.load(std::memory_order_acquire)) {
        if (have_task || pool->claim_task(task)) {
            TaskContext context{task.data, task.job_id, pool};
            task.function(&context);
            have_task = pool->finish_and_take(task.record, task);
            continue;
        }
        u32 seen = worker->wake.read();
        pool->spinning_.fetch_add(1, std::memory_order_acq_rel);
        bool found = pool->spin_for_work(worker->wake, seen, worker->stop, offer_grace);
        pool->spinning_.fetch_sub(1, std::memory_order_acq_rel);
        if (found)
            continue;
        {
            // The last look is under the lock, which add_tasks holds while it queues: a task
            // queued after it finds this worker asleep and wakes it. Claims do not count here:
            // a claimer that was preempted must not keep a task from a worker about to sleep.
            ShortLockHold hold(pool->lock_);
            have_task = pool->take_front_locked(task);
            if (!have_task) {
                pool->sleepers_.fetch_add(1, std::memory_order_acq_rel);
                worker->state.store(WorkerState::sleeping, std::memory_order_release);
            }
        }
        if (have_task) {
            pool->relay_wake();
            continue;
        }
        while (!worker->wake.changed_since(seen))
            worker->wake.wait(seen);
        // A waker that claimed this worker has made it busy and taken it off the count; the
        // pool's destructor wakes it without doing either.
        WorkerState state = WorkerState::sleeping;
        if (worker->state.compare_exchange_strong(state, WorkerState::busy))
            pool->sleepers_.fetch_sub(1, std::memory_order_acq_rel);
    }
}

bool ThreadPool::steal_task(u32 thread_id, Task& task) {
    ShortLockHold hold(lock_);
    return take_task_locked(thread_id, task);
}

bool ThreadPool::take_task_locked(u32 thread_id, Task& task) {
    // An offered run comes before every queued task; under the lock its fields stay put.
    JobRecord* offered = offer_.load(std::memory_order_acquire);
    if (offered && offered->offer_submitter == thread_id && claim_offered(offered, no_job, task))
        return true;
    for (u32 i = 0; i < tasks_.size(); ++i) {
        if (tasks_[i].submitter == thread_id) {
            task = tasks_[i];
            tasks_.erase(i);
            set_queued_locked();
            return true;
        }
    }
    return take_front_locked(task);
}

ThreadPoolWorker* ThreadPool::current_worker() {
    u32 id = os::current_thread_id();
    u32 count = worker_count();
    for (u32 i = 0; i < count; ++i) {
        if (workers_[i]->thread_id.load(std::memory_order_relaxed) == id)
            return workers_[i];
    }
    return nullptr;
}

void ThreadPool::wait_job(JobId job) {
    ThreadPoolWorker* worker = current_worker();
    // A thread without a worker record has only a word of its own: it must be the job's only
    // waiter.
    WakeWord own;
    WakeWord& word = worker ? worker->wake : own;
    u32 self = os::current_thread_id();
    Task task;
    bool ran = false; // task has run and is still to be finished
    JobRecord* waited = nullptr;
    for (;;) {
        u32 seen = word.read();
        bool taken = false;
        bool open;
        // A task that has just run and finished its job is retired under the same hold that
        // looks for more.
        bool done = ran && count_down(task.record);
        // The thread's own offered run of this job, the first of its tasks in the queue's
        // order, is claimed without the lock.
        if (!done && worker && worker->offered && worker->offered_job == job &&
            claim_offered(worker->offered, job, task)) {
            set_state(worker, WorkerState::busy);
            ran = true;
            TaskContext context{task.data, task.job_id, this};
            task.function(&context);
            continue;
        }
        u32 released = 0;
        {
            ShortLockHold hold(lock_);
            if (done)
                retire_locked(task.record, released);
            waited = find_job(job);
            open = waited != nullptr;
            if (open) {
                waited->waiter = &word;
                taken = take_task_locked(self, task);
            }
            if (worker)
                set_state(worker, open && !taken ? WorkerState::waiting : WorkerState::busy);
        }
        if (done)
            wake_workers(released);
        if (!open)
            return;
        ran = taken;
        if (taken) {
            TaskContext context{task.data, task.job_id, this};
            task.function(&context);
            continue;
        }
        // The job's last task is most often running on another thread and about to finish.
        if (!spin_for_work(word, seen, never_stops, std::chrono::nanoseconds(0)))
            word.wait(seen);
        // Retiring the record notifies the waiter before it clears the id, so a waiter that sees
        // the id gone may let its word go; no lock needed to learn that the job is done.
        if (waited->id.load(std::memory_order_acquire) != job) {
            if (worker)
                set_state(worker, WorkerState::busy);
            return;
        }
    }
}

bool ThreadPool::run_one_task(ThreadPoolWorker*) {
    Task task;
    if (!steal_task(os::current_thread_id(), task))
        return false;
    run_task(task);
    return true;
}

void ThreadPool::wait_event_helping(Event* event) {
    ThreadPoolWorker* worker =
        plain_wait_.load(std::memory_order_acquire) ? nullptr : current_worker();
    if (!worker) {
        event->wait();
        return;
    }
    u32 self = os::current_thread_id();
    for (;;) {
        if (event->wait_timeout(0))
            break;
        Task task;
        bool taken;
        {
            ShortLockHold hold(lock_);
            taken = take_task_locked(self, task);
            set_state(worker, taken ? WorkerState::busy : WorkerState::waiting_event);
        }
        if (taken) {
            run_task(task);
            continue;
        }
        // The event is tested first; when the test took its signal, the wait is over.
        if (event->wait_for_either(worker->work_available) == EitherWake::this_event)
            break;
    }
    set_state(worker, WorkerState::busy);
}

} // namespace korvalin
