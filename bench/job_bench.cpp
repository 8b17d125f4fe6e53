// The job system against oneTBB: the round trip of an empty job, and 1,000 partitions of about
// 10k cycles each with their speed-up over one thread.
//
// The pool runs max(1, processors - 2) workers plus the waiting main thread, as the program does
// (argument 0), or one worker (argument 1, what a 2-core machine gets). TBB runs in an arena of
// the same number of threads, and in its default arena of one thread per processor.
#include "foundation/threads/job_dispatcher.h"
#include "tests/support/job_pool.h"

#include "bench/bench_ratios.h"

#include <benchmark/benchmark.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <x86intrin.h>

namespace korvalin {
namespace {

constexpr u32 partitions = 1000;
constexpr u64 cycles_per_partition = 10000;

u32 program_workers() {
    u32 processors = std::thread::hardware_concurrency();
    return processors > 3 ? processors - 2 : 1;
}

u32 workers_for(const benchmark::State& state) {
    return state.range(0) == 0 ? program_workers() : 1;
}

// A chain of dependent multiply-adds: it cannot be vectorised or overlapped, so its length in
// cycles is steady.
u64 spin(u64 steps, u64 seed) {
    u64 x = seed;
    for (u64 i = 0; i < steps; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        benchmark::DoNotOptimize(x);
    }
    return x;
}

// Steps of spin that take about 10k time-stamp cycles on this machine.
u64 steps_per_partition() {
    static const u64 steps = [] {
        constexpr u64 trial = 1000000;
        u64 best = ~0ull;
        for (int i = 0; i < 5; ++i) {
            u64 start = __rdtsc();
            spin(trial, i);
            best = std::min<u64>(best, __rdtsc() - start);
        }
        return std::max<u64>(1, trial * cycles_per_partition / best);
    }();
    return steps;
}

void partition(u32 index) {
    benchmark::DoNotOptimize(spin(steps_per_partition(), index));
}

// Seconds for the 1,000 partitions on the calling thread alone: the base of every speed-up.
double serial_seconds() {
    static const double seconds = [] {
        double best = 1e9;
        for (int round = 0; round < 5; ++round) {
            auto start = std::chrono::steady_clock::now();
            for (u32 i = 0; i < partitions; ++i)
                partition(i);
            best = std::min(
                best,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        return best;
    }();
    return seconds;
}

void report_speedup(benchmark::State& state) {
    state.counters["speedup"] = benchmark::Counter(serial_seconds() * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
    state.counters["threads"] = double(state.range(0) == 0 ? program_workers() + 1 : 2);
}

void empty_job(const JobDecl*) {}

// One empty batch queued, released and waited for.
void BM_job_empty_submit_wait(benchmark::State& state) {
    test::JobPool p(workers_for(state));
    JobDecl job;
    job.init("empty");
    job.set_function(empty_job);
    job.set_count(1);
    for (auto _ : state) {
        JobId id = p.jobs.submit(job, no_job, {0, 1, 1}, false);
        p.jobs.release(id);
        p.jobs.wait(id);
    }
}
BENCHMARK(BM_job_empty_submit_wait)->Arg(0)->Arg(1)->UseRealTime();

// One empty batch per taking-part thread.
void BM_job_empty_fan_out(benchmark::State& state) {
    u32 workers = workers_for(state);
    test::JobPool p(workers);
    JobDecl job;
    job.init("empty");
    job.set_function(empty_job);
    job.set_count(workers + 1);
    for (auto _ : state)
        p.jobs.run(job, {0, 1, 1});
}
BENCHMARK(BM_job_empty_fan_out)->Arg(0)->Arg(1)->UseRealTime();

void BM_tbb_empty_task_group(benchmark::State& state) {
    tbb::task_arena arena(int(workers_for(state)) + 1);
    arena.execute([&] {
        tbb::task_group group;
        for (auto _ : state) {
            group.run([] {});
            group.wait();
        }
    });
}
BENCHMARK(BM_tbb_empty_task_group)->Arg(0)->Arg(1)->UseRealTime();

void BM_tbb_empty_fan_out(benchmark::State& state) {
    int threads = int(workers_for(state)) + 1;
    tbb::task_arena arena(threads);
    arena.execute([&] {
        for (auto _ : state)
            tbb::parallel_for(
                tbb::blocked_range<int>(0, threads, 1), [](const tbb::blocked_range<int>&) {},
                tbb::simple_partitioner());
    });
}
BENCHMARK(BM_tbb_empty_fan_out)->Arg(0)->Arg(1)->UseRealTime();

void BM_serial_partitions(benchmark::State& state) {
    for (auto _ : state) {
        for (u32 i = 0; i < partitions; ++i)
            partition(i);
    }
    state.counters["speedup"] = benchmark::Counter(serial_seconds() * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_serial_partitions)->UseRealTime()->Unit(benchmark::kMillisecond);

void run_partitions(const JobDecl* slice) {
    for (u32 i = 0; i < slice->count; ++i)
        partition(slice->first + i);
}

void BM_job_partitions(benchmark::State& state) {
    test::JobPool p(workers_for(state));
    JobDecl job;
    job.init("partitions");
    job.set_function(run_partitions);
    job.set_count(partitions);
    for (auto _ : state)
        p.jobs.run(job, {0, 1, 1}); // one task per partition
    report_speedup(state);
}
BENCHMARK(BM_job_partitions)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void tbb_partitions() {
    tbb::parallel_for(tbb::blocked_range<u32>(0, partitions, 1),
                      [](const tbb::blocked_range<u32>& range) {
                          for (u32 i = range.begin(); i != range.end(); ++i)
                              partition(i);
                      });
}

void BM_tbb_partitions(benchmark::State& state) {
    tbb::task_arena arena(int(workers_for(state)) + 1);
    arena.execute([&] {
        for (auto _ : state)
            tbb_partitions();
    });
    report_speedup(state);
}
BENCHMARK(BM_tbb_partitions)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_tbb_partitions_all_processors(benchmark::State& state) {
    for (auto _ : state)
        tbb_partitions();
    state.counters["speedup"] = benchmark::Counter(serial_seconds() * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
    state.counters["threads"] = double(tbb::this_task_arena::max_concurrency());
}
BENCHMARK(BM_tbb_partitions_all_processors)->UseRealTime()->Unit(benchmark::kMillisecond);

const bool ratios = bench::add_ratio_rules({
    {"BM_tbb_empty_task_group", "BM_job_empty_submit_wait"},
    {"BM_tbb_empty_fan_out", "BM_job_empty_fan_out"},
    {"BM_tbb_partitions/", "BM_job_partitions/"},
});

} // namespace
} // namespace korvalin
