#include "foundation/threads/cpu_relax.h"
#include "foundation/threads/thread_pool.h"
#include "tests/support/job_pool.h"
#include "tests/support/test_allocator.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace korvalin {
namespace {

// A pool whose memory is counted: the allocator outlives it and checks that all came back.
struct Pool {
    explicit Pool(u32 workers)
        : jobs(workers, allocator), pool(jobs.pool), registry(jobs.registry) {}
    test::TestAllocator allocator;
    test::JobPool jobs;
    ThreadPool& pool;
    ThreadRegistry& registry;
};

// With no workers only the waiting thread runs tasks, so their order is observable.
struct Logged {
    std::vector<std::string>* log;
    std::string name;
};

void log_task(TaskContext* context) {
    auto* logged = static_cast<Logged*>(context->data);
    logged->log->push_back(logged->name);
}

struct Jobs {
    std::vector<std::string> log;
    std::vector<Logged> tasks;
    explicit Jobs(size_t capacity) { tasks.reserve(capacity); }

    void add(ThreadPool& pool, JobId job, std::vector<std::string> names, JobId after = no_job,
             bool front = false) {
        std::vector<TaskEntry> entries;
        for (const std::string& name : names) {
            tasks.push_back({&log, name});
            entries.push_back({log_task, &tasks.back(), "logged"});
        }
        pool.add_tasks(job, u32(entries.size()), entries.data(), after, front);
    }
};

// A job a round, added just after the last one, around the end of the workers' spin and after
// it; every third round polls for the job instead of waiting and helping. add(round) adds and
// releases the round's job and returns it; check(round) looks at what ran.
template <class Add, class Check>
void rounds_around_the_spin(ThreadPool& pool, int repeats, Add add, Check check) {
    int round = 0;
    for (int pause_us : {0, 20, 45, 50, 55, 80}) {
        for (int repeat = 0; repeat < repeats; ++repeat, ++round) {
            JobId job = add(round);
            if (round % 3 == 0) {
                while (!pool.is_job_done(job))
                    std::this_thread::yield();
            } else {
                pool.wait_job(job);
            }
            check(round);
            if (testing::Test::HasFatalFailure())
                return;
            std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
        }
    }
}

TEST(ThreadPool, HoldAloneKeepsAJobOpen) {
    Pool p(0);
    JobId job = p.pool.new_job();
    EXPECT_NE(job, no_job);
    EXPECT_FALSE(p.pool.is_job_done(job));
    p.pool.release_job(job);
    EXPECT_TRUE(p.pool.is_job_done(job));
    p.pool.wait_job(job);       // done: returns at once
    p.pool.wait_job(job + 100); // never issued: returns at once
    EXPECT_EQ(p.pool.new_job(), job + 1);
}

TEST(ThreadPool, FrontTasksReverseAndAWaiterRunsItsOwnTasksFirst) {
    Pool p(0);
    Jobs jobs(16);
    // Another thread queues X first; the waiting thread's tasks come behind it.
    JobId x = p.pool.new_job();
    struct Other {
        Jobs* jobs;
        ThreadPool* pool;
        JobId job;
        Event go{false, false, "go"};
    } other{&jobs, &p.pool, x};
    u32 id = p.registry.create_thread(
        "submitter",
        [](void* data) {
            auto* o = static_cast<Other*>(data);
            o->go.wait(); // until the creator holds the handle
            o->jobs->add(*o->pool, o->job, {"x0", "x1"});
        },
        &other, 0);
    ThreadHandle handle = p.registry.thread_handle(id);
    other.go.set();
    ThreadRegistry::join(handle);
    JobId y = p.pool.new_job();
    jobs.add(p.pool, y, {"y0", "y1"});
    JobId z = p.pool.new_job();
    jobs.add(p.pool, z, {"z0", "z1", "z2"}, no_job, true);
    for (JobId job : {x, y, z})
        p.pool.release_job(job);

    p.pool.wait_job(y);
    EXPECT_EQ(jobs.log, (std::vector<std::string>{"z2", "z1", "z0", "y0", "y1"}));
    EXPECT_TRUE(p.pool.is_job_done(z));
    EXPECT_FALSE(p.pool.is_job_done(x));
    p.pool.wait_job(x);
    EXPECT_EQ(jobs.log.back(), "x1");
}

TEST(ThreadPool, DeferredTasksEnterTheBackWhenTheirJobIsDone) {
    Pool p(0);
    Jobs jobs(16);
    JobId a = p.pool.new_job();
    jobs.add(p.pool, a, {"a0", "a1"});
    JobId b = p.pool.new_job();
    jobs.add(p.pool, b, {"b0", "b1"}, a);
    JobId c = p.pool.new_job();
    jobs.add(p.pool, c, {"c0"});
    p.pool.release_job(b);
    p.pool.release_job(c);

    // A's tasks have run but A is still held: B's tasks stay deferred.
    p.pool.wait_job(c);
    EXPECT_EQ(jobs.log, (std::vector<std::string>{"a0", "a1", "c0"}));
    EXPECT_FALSE(p.pool.is_job_done(b));

    JobId d = p.pool.new_job();
    jobs.add(p.pool, d, {"d0"});
    p.pool.release_job(d);
    p.pool.release_job(a);
    p.pool.wait_job(b);
    EXPECT_EQ(jobs.log, (std::vector<std::string>{"a0", "a1", "c0", "d0", "b0", "b1"}));
    EXPECT_TRUE(p.pool.is_job_done(d));
}

TEST(ThreadPool, WaitEventHelpingRunsTheTaskThatSetsTheEvent) {
    Pool p(0);
    Event event(false, false, "commands");
    JobId job = p.pool.new_job();
    TaskEntry entry{[](TaskContext* c) { static_cast<Event*>(c->data)->set(); }, &event, "set"};
    p.pool.add_tasks(job, 1, &entry, no_job, false);
    p.pool.release_job(job);
    p.pool.wait_event_helping(&event); // nobody else could run the task
    EXPECT_TRUE(p.pool.is_job_done(job));
    EXPECT_FALSE(event.wait_timeout(0)); // the auto-reset signal was taken by the wait
}

TEST(ThreadPool, WithoutMemoryTasksRunOnTheAddingThread) {
    Pool p(0);
    Jobs jobs(4);
    JobId job = p.pool.new_job();
    p.allocator.fail = true;
    jobs.add(p.pool, job, {"t0", "t1"}); // the queue cannot grow: run here, in order
    EXPECT_EQ(jobs.log, (std::vector<std::string>{"t0", "t1"}));
    EXPECT_FALSE(p.pool.is_job_done(job)); // the hold still counts
    p.pool.release_job(job);
    EXPECT_TRUE(p.pool.is_job_done(job));
    p.allocator.fail = false;
}

// An offered run's tasks log their index; one of them may put tasks of another job to the front.
struct OfferLog {
    Jobs* jobs = nullptr;
    ThreadPool* pool = nullptr;
    JobId front_job = no_job;
    u32 adds_at = ~0u;
    const char* prefix = "o";
};
OfferLog* offer_log = nullptr;

void log_offered(TaskContext* context) {
    u32 index = u32(reinterpret_cast<uintptr_t>(context->data));
    offer_log->jobs->log.push_back(offer_log->prefix + std::to_string(index));
    if (index == offer_log->adds_at)
        offer_log->jobs->add(*offer_log->pool, offer_log->front_job, {"f0", "f1"}, no_job, true);
}

// An offered run sits where the same tasks queued would: ahead of later tasks, behind tasks put to
// the front after it (what is left of it moves to the queue), reversed from the front, and a
// waiter still runs its own tasks before another thread's run.
TEST(ThreadPool, OfferedRunsKeepTheQueueOrder) {
    Pool p(0);
    Jobs jobs(16);
    OfferLog log{&jobs, &p.pool};
    offer_log = &log;
    JobId a = p.pool.new_job();
    log.front_job = p.pool.new_job();
    log.adds_at = 1;
    ASSERT_TRUE(p.pool.offer_tasks(a, log_offered, 0, 4, "offered", false));
    JobId b = p.pool.new_job();
    jobs.add(p.pool, b, {"b0"});
    for (JobId job : {a, b})
        p.pool.release_job(job);
    p.pool.wait_job(a);
    EXPECT_EQ(jobs.log, (std::vector<std::string>{"o0", "o1", "f1", "f0", "o2", "o3"}));
    p.pool.release_job(log.front_job);
    EXPECT_TRUE(p.pool.is_job_done(log.front_job));
    EXPECT_FALSE(p.pool.is_job_done(b));
    p.pool.wait_job(b);
    EXPECT_EQ(jobs.log.back(), "b0");

    jobs.log.clear();
    log.adds_at = ~0u;
    JobId reversed = p.pool.new_job();
    ASSERT_TRUE(p.pool.offer_tasks(reversed, log_offered, 10, 3, "offered", true));
    p.pool.release_job(reversed);
    p.pool.wait_job(reversed);
    EXPECT_EQ(jobs.log, (std::vector<std::string>{"o12", "o11", "o10"}));

    // Another thread's run comes after the waiter's own tasks.
    jobs.log.clear();
    JobId x = p.pool.new_job();
    std::thread([&] {
        EXPECT_TRUE(p.pool.offer_tasks(x, log_offered, 0, 2, "offered", false));
    }).join();
    JobId y = p.pool.new_job();
    jobs.add(p.pool, y, {"y0"});
    for (JobId job : {x, y})
        p.pool.release_job(job);
    p.pool.wait_job(y);
    EXPECT_EQ(jobs.log, (std::vector<std::string>{"y0"}));
    p.pool.wait_job(x);
    EXPECT_EQ(jobs.log, (std::vector<std::string>{"y0", "o0", "o1"}));
    offer_log = nullptr;
}

// A run is offered only into an empty queue, once per open job, and within max_offer; a refused
// offer adds nothing.
TEST(ThreadPool, OffersThatCannotBeMadeAddNothing) {
    Pool p(0);
    Jobs jobs(4);
    OfferLog log{&jobs, &p.pool};
    offer_log = &log;
    JobId job = p.pool.new_job();
    JobId queued = p.pool.new_job();
    jobs.add(p.pool, queued, {"q0"});
    EXPECT_FALSE(p.pool.offer_tasks(job, log_offered, 0, 2, "offered", false)); // queue not empty
    p.pool.release_job(queued);
    p.pool.wait_job(queued);
    EXPECT_FALSE(p.pool.offer_tasks(job, log_offered, 0, 0, "offered", false));
    EXPECT_FALSE(
        p.pool.offer_tasks(job, log_offered, 0, ThreadPool::max_offer + 1, "offered", false));
    EXPECT_FALSE(p.pool.offer_tasks(queued, log_offered, 0, 2, "offered", false)); // done
    EXPECT_TRUE(p.pool.offer_tasks(job, log_offered, 0, 1, "offered", false));
    p.pool.wait_job(queued); // runs nothing: the run stays offered
    EXPECT_FALSE(p.pool.offer_tasks(job, log_offered, 0, 1, "offered", false)); // one per job
    p.pool.release_job(job);
    p.pool.wait_job(job);
    EXPECT_EQ(jobs.log, (std::vector<std::string>{"q0", "o0"}));
    offer_log = nullptr;
}

class ThreadPoolWorkers : public testing::TestWithParam<u32> {};

struct CountedRuns {
    std::atomic<u32> runs{0};
    Event* last = nullptr;
    u32 expected = 0;
};

void count_task(TaskContext* context) {
    auto* counted = static_cast<CountedRuns*>(context->data);
    if (++counted->runs == counted->expected && counted->last)
        counted->last->set();
}

TEST_P(ThreadPoolWorkers, JobIsDoneOnlyWhenEveryTaskHasRun) {
    Pool p(GetParam());
    constexpr u32 job_count = 40, task_count = 37;
    std::vector<CountedRuns> counted(job_count);
    std::vector<JobId> ids;
    std::vector<TaskEntry> entries;
    for (u32 j = 0; j < job_count; ++j) {
        entries.assign(task_count, TaskEntry{count_task, &counted[j], "count"});
        JobId job = p.pool.new_job();
        p.pool.add_tasks(job, task_count, entries.data(), no_job, j % 2 == 0);
        p.pool.release_job(job);
        ids.push_back(job);
    }
    for (u32 j = 0; j < job_count; ++j) {
        p.pool.wait_job(ids[j]);
        EXPECT_EQ(counted[j].runs.load(), task_count);
    }
}

// More jobs open at once than the pool finds without its lock: the holds of the older ones are
// released through the locked lookup, in the reverse order, and each still counts.
TEST_P(ThreadPoolWorkers, ManyOpenJobsKeepTheirHoldsWhateverTheOrder) {
    Pool p(GetParam());
    constexpr u32 job_count = 200, task_count = 3;
    std::vector<CountedRuns> counted(job_count);
    std::vector<JobId> ids;
    for (u32 j = 0; j < job_count; ++j) {
        std::vector<TaskEntry> entries(task_count, TaskEntry{count_task, &counted[j], "count"});
        JobId job = p.pool.new_job();
        p.pool.add_tasks(job, task_count, entries.data(), no_job, false);
        ids.push_back(job);
    }
    for (u32 j = 0; j < job_count; ++j) {
        while (counted[j].runs.load() < task_count)
            p.pool.run_one_task(nullptr) || (std::this_thread::yield(), true);
        EXPECT_FALSE(p.pool.is_job_done(ids[j])) << j;
    }
    for (u32 j = job_count; j-- > 0;) {
        p.pool.release_job(ids[j]);
        p.pool.wait_job(ids[j]);
        for (u32 k = 0; k < j; ++k)
            ASSERT_FALSE(p.pool.is_job_done(ids[k])) << "job " << k << " after " << j;
    }
}

TEST_P(ThreadPoolWorkers, SleepingWorkersWakeForNewWork) {
    Pool p(GetParam());
    for (int round = 0; round < 20; ++round) {
        Event last(true, false, "last");
        CountedRuns counted;
        counted.last = &last;
        counted.expected = 8;
        std::vector<TaskEntry> entries(8, TaskEntry{count_task, &counted, "count"});
        JobId job = p.pool.new_job();
        p.pool.add_tasks(job, 8, entries.data(), no_job, false);
        p.pool.release_job(job);
        last.wait(); // a plain wait: only the workers can run the tasks
        p.pool.wait_job(job);
        EXPECT_EQ(counted.runs.load(), 8u);
    }
}

// Tasks that wait for jobs of their own, on workers and on the main thread alike.
struct Nested {
    ThreadPool* pool;
    std::atomic<u32> leaves{0};
};

void leaf_task(TaskContext* context) {
    ++static_cast<Nested*>(context->data)->leaves;
}

void parent_task(TaskContext* context) {
    auto* nested = static_cast<Nested*>(context->data);
    TaskEntry entries[3] = {
        {leaf_task, nested, "leaf"}, {leaf_task, nested, "leaf"}, {leaf_task, nested, "leaf"}};
    JobId child = nested->pool->new_job();
    nested->pool->add_tasks(child, 3, entries, no_job, false);
    nested->pool->release_job(child);
    nested->pool->wait_job(child);
}

TEST_P(ThreadPoolWorkers, TasksMayWaitForJobsOfTheirOwn) {
    Pool p(GetParam());
    Nested nested{&p.pool};
    std::vector<TaskEntry> entries(64, TaskEntry{parent_task, &nested, "parent"});
    JobId job = p.pool.new_job();
    p.pool.add_tasks(job, 64, entries.data(), no_job, false);
    p.pool.release_job(job);
    p.pool.wait_job(job);
    EXPECT_EQ(nested.leaves.load(), 64u * 3u);
}

TEST_P(ThreadPoolWorkers, SeveralThreadsWaitForOneJob) {
    Pool p(GetParam());
    CountedRuns counted;
    std::vector<TaskEntry> entries(200, TaskEntry{count_task, &counted, "count"});
    JobId job = p.pool.new_job();
    struct Helper {
        ThreadPool* pool;
        JobId job;
        Event registered{true, false, "registered"};
    } helper{&p.pool, job};
    u32 id = p.registry.create_thread(
        "waiter",
        [](void* data) {
            auto* h = static_cast<Helper*>(data);
            h->pool->register_current_thread(os::current_thread_id());
            h->registered.set();
            h->pool->wait_job(h->job);
        },
        &helper, 0);
    ThreadHandle handle = p.registry.thread_handle(id);
    helper.registered.wait();
    p.pool.add_tasks(job, 200, entries.data(), no_job, false);
    p.pool.release_job(job);
    p.pool.wait_job(job);
    ThreadRegistry::join(handle);
    EXPECT_EQ(counted.runs.load(), 200u);
}

// The task finishes at every stage of its waiter's wait: while it still looks for tasks, while it
// spins, and once it sleeps.
TEST_P(ThreadPoolWorkers, AWaiterWakesWhetherItSpinsOrSleeps) {
    Pool p(GetParam());
    struct Delayed {
        Event started{false, false, "started"};
        u64 rounds = 0;
    } delayed;
    for (u64 rounds : {0ull, 100ull, 10000ull, 1000000ull}) {
        delayed.rounds = rounds;
        TaskEntry entry{[](TaskContext* c) {
                            auto* d = static_cast<Delayed*>(c->data);
                            d->started.set();
                            for (std::atomic<u64> i = 0; i < d->rounds; ++i)
                                cpu_relax();
                        },
                        &delayed, "delayed"};
        JobId job = p.pool.new_job();
        p.pool.add_tasks(job, 1, &entry, no_job, false);
        p.pool.release_job(job);
        delayed.started.wait(); // a worker runs it: the waiter finds nothing to take
        p.pool.wait_job(job);
        EXPECT_TRUE(p.pool.is_job_done(job));
    }
}

// Tasks queued while workers spin, just after the last job, around the end of their spin and after
// it: every task runs once, whether the adder helps or only polls, and from the front or the back.
TEST_P(ThreadPoolWorkers, TasksAddedWhileWorkersSpinRunOnceEach) {
    Pool p(GetParam());
    constexpr u32 tasks = 9;
    std::atomic<u32> runs[tasks];
    std::vector<TaskEntry> entries;
    for (std::atomic<u32>& counter : runs)
        entries.push_back({[](TaskContext* c) { ++*static_cast<std::atomic<u32>*>(c->data); },
                           &counter, "counted"});
    rounds_around_the_spin(
        p.pool, 20,
        [&](int round) {
            for (std::atomic<u32>& counter : runs)
                counter = 0;
            JobId job = p.pool.new_job();
            p.pool.add_tasks(job, tasks, entries.data(), no_job, round % 2 == 0);
            p.pool.release_job(job);
            return job;
        },
        [&](int round) {
            for (u32 i = 0; i < tasks; ++i)
                ASSERT_EQ(runs[i].load(), 1u) << "task " << i << ", round " << round;
        });
}

// Workers claim from an offered run while its adder claims too (or only polls), just after the
// last job, around the end of their spin and after it; in some rounds a task of the run puts
// another task of its job to the front, which moves the rest of the run to the queue while others
// claim from it. Every task runs once.
TEST_P(ThreadPoolWorkers, OfferedTasksRunOnceEachWhoeverClaimsThem) {
    Pool p(GetParam());
    constexpr u32 tasks = 64;
    static std::atomic<u32> runs[tasks + 1];
    static ThreadPool* pool;
    static bool adds_front;
    pool = &p.pool;
    TaskFunction count_index = [](TaskContext* c) {
        u32 index = u32(reinterpret_cast<uintptr_t>(c->data));
        ++runs[index];
        if (index == 5 && adds_front) {
            TaskEntry extra{[](TaskContext*) { ++runs[tasks]; }, nullptr, "extra"};
            pool->add_tasks(c->job_id, 1, &extra, no_job, true);
        }
    };
    rounds_around_the_spin(
        p.pool, 12,
        [&](int round) {
            for (std::atomic<u32>& counter : runs)
                counter = 0;
            adds_front = round % 4 == 1;
            JobId job = p.pool.new_job();
            EXPECT_TRUE(p.pool.offer_tasks(job, count_index, 0, tasks, "counted", round % 2 == 0));
            p.pool.release_job(job);
            return job;
        },
        [&](int round) {
            for (u32 i = 0; i < tasks; ++i)
                ASSERT_EQ(runs[i].load(), 1u) << "task " << i << ", round " << round;
            ASSERT_EQ(runs[tasks].load(), adds_front ? 1u : 0u) << "round " << round;
        });
}

// Pools go while their workers still spin after an offered run.
TEST_P(ThreadPoolWorkers, APoolGoesWhileItsWorkersSpin) {
    for (int round = 0; round < 20; ++round) {
        Pool p(GetParam());
        std::atomic<u32> runs{0};
        static std::atomic<u32>* counter;
        counter = &runs;
        JobId job = p.pool.new_job();
        ASSERT_TRUE(p.pool.offer_tasks(
            job, [](TaskContext*) { ++*counter; }, 0, 16, "counted", false));
        p.pool.release_job(job);
        p.pool.wait_job(job);
        EXPECT_EQ(runs.load(), 16u);
    }
}

// The adder wakes a sleeping worker for each task but one; every sleeper must still come to
// work, the last woken by a worker that took a task before it. Each task holds its worker until
// all eight run at once, which only eight awake workers can do.
TEST(ThreadPool, EverySleepingWorkerWakesForABatchOfTasks) {
    constexpr u32 workers = 8;
    Pool p(workers);
    struct Barrier {
        std::atomic<u32> arrived{0};
        std::atomic<bool> timed_out{false};
    };
    for (int round = 0; round < 5; ++round) {
        // Long past the workers' spin, so that they all sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Barrier barrier;
        TaskEntry entry{[](TaskContext* c) {
                            auto* b = static_cast<Barrier*>(c->data);
                            ++b->arrived;
                            auto deadline =
                                std::chrono::steady_clock::now() + std::chrono::seconds(5);
                            while (b->arrived.load() < workers) {
                                if (std::chrono::steady_clock::now() > deadline) {
                                    b->timed_out = true;
                                    return;
                                }
                                std::this_thread::yield();
                            }
                        },
                        &barrier, "barrier"};
        std::vector<TaskEntry> entries(workers, entry);
        JobId job = p.pool.new_job();
        p.pool.add_tasks(job, workers, entries.data(), no_job, false);
        p.pool.release_job(job);
        // Not wait_job: a helping main thread would make a ninth runner.
        while (!p.pool.is_job_done(job))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_FALSE(barrier.timed_out.load()) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(OneAndEight, ThreadPoolWorkers, testing::Values(1u, 8u));

} // namespace
} // namespace korvalin
