/*
 * Tests how a counted job is cut into batches and how those batches reach the threads that run
 * them. A JobDecl gets its function, arguments and item count first; submit then returns an id,
 * which is released before anyone waits on it. Each batch calls the function with a slice that
 * holds its own first, count and argument pointers. The job functions capture nothing, so results
 * come back through statics or through the arguments. Without workers the waiting thread runs
 * everything in queue order; the parameterised tests use one and eight workers and collect their
 * results in atomics.
 */
#include "foundation/threads/job_dispatcher.h"
#include "foundation/threads/thread_allocator.h"
#include "tests/support/job_pool.h"
#include "tests/support/test_allocator.h"

#include <atomic>
#include <gtest/gtest.h>
#include <vector>

namespace korvalin {
namespace {

using test::JobPool;

TEST(JobBatches, SizeAndCountFollowThePolicy) {
    struct Case {
        u32 n;
        BatchPolicy policy;
        u32 size;
        u32 count;
    };
    // A target is turned into a size by rounding up: 7 items over 3 batches gives size 3, so
    // batches of 3, 3 and 1. Alignment then raises the size: 10 items with target 4 and alignment
    // 8 gives 8, so two batches. A minimum above the item count is capped, as 5 items under a
    // minimum of 32 make one batch of 5.
    const Case cases[] = {
        {100, {0, 32, 1}, 32, 4},   {10, {4, 0, 8}, 8, 2}, {5, {0, 32, 1}, 5, 1},
        {1000, {0, 1, 1}, 1, 1000}, {7, {3, 1, 1}, 3, 3},  {0, {0, 32, 1}, 0, 0},
        {9, {0, 0, 1}, 0, 0}, // neither target nor minimum: no batches
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.n << " items, target " << c.policy.target_batches << " min "
                     << c.policy.min_batch_size << " align " << c.policy.alignment);
        EXPECT_EQ(batch_size(c.n, c.policy), c.size);
        EXPECT_EQ(batch_count(c.n, c.policy), c.count);
    }
}

// Keeps the raw pointers a batch was given. They are only compared as addresses, so the arrays
// behind them can stay uninitialised.
struct Seen {
    u32 first;
    u32 count;
    const u32* item;
    const u64* batch;
    const int* shared;
};

TEST(JobDispatcher, EachBatchGetsItsOwnSlice) {
    JobPool p(0); // only the waiting thread runs the batches: their order is the queue's
    // Static because the capture-free job function has no other way to reach it; clearing it drops
    // entries from an earlier run in the same process. The unlocked push_back relies on a single
    // thread running the batches.
    static std::vector<Seen> seen;
    seen.clear();
    u32 items[100];
    u64 per_batch[4];
    int shared = 0;
    JobDecl job;
    job.init("slices");
    job.set_function([](const JobDecl* slice) {
        seen.push_back({slice->first, slice->count, slice->argument<u32>(0),
                        slice->argument<u64>(2), slice->argument<int>(1)});
    });
    // The third value is a stride. Argument 0 advances one u32 per item, so batch 2 sees items +
    // 64; argument 2 advances one u64 per batch, so batch 2 sees per_batch + 2; a stride of 0
    // gives every batch the same pointer.
    job.set_argument(0, items, sizeof(u32), 0);
    job.set_argument(2, per_batch, sizeof(u64), job_argument_per_batch);
    // Index 1 is set after index 2, and the argument count must stay 3 instead of dropping to 2.
    job.set_argument(1, &shared, 0, 1);
    EXPECT_EQ(job.argument_count, 3u);
    job.set_count(100);

    JobId id = p.jobs.submit(job, no_job, {0, 32, 1}, false);
    ASSERT_NE(id, no_job);
    EXPECT_TRUE(seen.empty());
    p.jobs.release(id);
    p.jobs.wait(id);
    ASSERT_EQ(seen.size(), 4u);
    // The last batch takes what is left: 96 + 4 = 100.
    const u32 firsts[] = {0, 32, 64, 96}, counts[] = {32, 32, 32, 4};
    for (u32 b = 0; b < 4; ++b) {
        EXPECT_EQ(seen[b].first, firsts[b]);
        EXPECT_EQ(seen[b].count, counts[b]);
        EXPECT_EQ(seen[b].item, items + firsts[b]);
        EXPECT_EQ(seen[b].batch, per_batch + b);
        EXPECT_EQ(seen[b].shared, &shared);
    }
}

TEST(JobDispatcher, SingleFrontBatchRunsOnTheCallingThread) {
    JobPool p(0);
    static int calls;
    calls = 0;
    JobDecl job;
    job.init("small");
    job.set_function([](const JobDecl* slice) {
        calls += 1;
        EXPECT_EQ(slice->first, 0u);
        EXPECT_EQ(slice->count, 5u);
    });

    // No items means no batches, so submit returns no_job without calling the function. The same
    // value comes back below after the function has run, so no_job alone does not tell whether any
    // work was done.
    job.set_count(0);
    EXPECT_EQ(p.jobs.submit(job, no_job, {0, 32, 1}, true), no_job);
    EXPECT_EQ(calls, 0);

    // Five items under a minimum of 32 form one batch, and with the front flag set submit runs it
    // before returning.
    job.set_count(5);
    EXPECT_EQ(p.jobs.submit(job, no_job, {0, 32, 1}, true), no_job);
    EXPECT_EQ(calls, 1);

    // At the back it is queued, and with no worker it waits for a helping thread.
    JobId queued = p.jobs.start(job, {0, 32, 1}, false);
    ASSERT_NE(queued, no_job);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(p.jobs.is_done(queued));
    p.jobs.wait(queued);
    EXPECT_EQ(calls, 2);

    // no_job counts as done and may be waited on or released, so callers need no special case for
    // work that ran inside submit.
    EXPECT_TRUE(p.jobs.is_done(no_job));
    p.jobs.wait(no_job);
    p.jobs.release(no_job);
}

class JobWorkers : public testing::TestWithParam<u32> {};

TEST_P(JobWorkers, RunCoversEveryItemOnce) {
    // The pool's own queue grows from an allocator of its own, not into the total below.
    test::TestAllocator pool_memory;
    JobPool p(GetParam(), pool_memory);
    // 10007 is not a multiple of 7 or 64, so those policies end in a short batch: 4 items for 7,
    // 23 items for 64.
    std::vector<std::atomic<u32>> hits(10007);
    JobDecl job;
    job.init("cover");
    job.set_function([](const JobDecl* slice) {
        auto* hit = slice->argument<std::atomic<u32>>(0);
        for (u32 i = 0; i < slice->count; ++i)
            ++hit[i];
    });
    job.set_argument(0, hits.data(), sizeof(std::atomic<u32>), 0);
    job.set_count(u32(hits.size()));
    // Batches cost no memory of their own.
    u64 before = thread_allocator().total_allocated();
    for (const BatchPolicy& policy :
         {BatchPolicy{0, 7, 1}, BatchPolicy{16, 1, 1}, BatchPolicy{0, 64, 32}}) {
        p.jobs.run(job, policy);
        // The exchange checks a counter and resets it in one step, so the next policy starts from
        // zero again.
        for (u32 i = 0; i < hits.size(); ++i)
            ASSERT_EQ(hits[i].exchange(0), 1u) << "item " << i;
        EXPECT_EQ(thread_allocator().total_allocated(), before);
    }
}

// Each open job keeps its own declaration until it is done, also when more jobs are open than
// the pool remembers without its lock.
TEST_P(JobWorkers, ManyOpenJobsKeepTheirOwnDeclarations) {
    JobPool p(GetParam());
    constexpr u32 jobs = 100;
    std::vector<std::atomic<u32>> sums(jobs);
    JobDecl job;
    job.init("sums");
    job.set_function(
        [](const JobDecl* slice) { *slice->argument<std::atomic<u32>>(0) += slice->count; });
    std::vector<JobId> ids;
    for (u32 j = 0; j < jobs; ++j) {
        // One JobDecl is rewritten for each submit. A job that read it later would add to the
        // wrong sum.
        job.set_argument(0, &sums[j], 0, 0);
        // At least two items with a batch size of 1 give at least two batches, so even job 0, sent
        // to the front, is queued and gets a real id.
        job.set_count(j + 2);
        ids.push_back(p.jobs.submit(job, no_job, {0, 1, 1}, j % 2 == 0));
        ASSERT_NE(ids.back(), no_job);
    }
    for (JobId id : ids)
        p.jobs.release(id);
    for (JobId id : ids)
        p.jobs.wait(id);
    for (u32 j = 0; j < jobs; ++j)
        EXPECT_EQ(sums[j].load(), j + 2) << "job " << j;
}

// The second job of a chain starts only after every batch of the first.
TEST_P(JobWorkers, JobAfterAnotherStartsWhenItIsDone) {
    JobPool p(GetParam());
    struct Order {
        std::atomic<u32> clock{0};
        std::atomic<u32> last_first{0};
        std::atomic<u32> earliest_second{~0u};
    } order;
    JobDecl first;
    first.init("first");
    first.set_argument(0, &order, 0, 0);
    first.set_count(64);
    first.set_function([](const JobDecl* slice) {
        auto* o = slice->argument<Order>(0);
        u32 now = ++o->clock;
        u32 seen = o->last_first;
        // Raises last_first to the highest tick. A failed exchange reloads seen: with now 5 and
        // seen 3, if another batch stores 7 first, seen becomes 7 and the loop ends.
        while (now > seen && !o->last_first.compare_exchange_weak(seen, now)) {
        }
    });
    JobDecl second = first;
    second.name = "second";
    second.set_count(1); // one batch: queued all the same, since it waits for a job
    second.set_function([](const JobDecl* slice) {
        auto* o = slice->argument<Order>(0);
        o->earliest_second = ++o->clock;
    });

    for (int round = 0; round < 20; ++round) {
        order.clock = 0;
        order.last_first = 0;
        JobId a = p.jobs.submit(first, no_job, {0, 1, 1}, false);
        // The first job is still unreleased here, so it cannot have finished before the second is
        // tied to it.
        JobId b = p.jobs.submit(second, a, {0, 1, 1}, true);
        ASSERT_NE(b, no_job);
        p.jobs.release(a);
        p.jobs.release(b);
        p.jobs.wait(b);
        EXPECT_TRUE(p.jobs.is_done(a));
        // The 64 one-item batches take ticks 1 to 64, so the second job must draw 65. A smaller
        // tick would mean it overtook a batch.
        EXPECT_EQ(order.last_first.load(), 64u);
        EXPECT_EQ(order.earliest_second.load(), 65u);
    }
}

INSTANTIATE_TEST_SUITE_P(OneAndEight, JobWorkers, testing::Values(1u, 8u));

} // namespace
} // namespace korvalin
