// Scratch memory in nested scopes: every scope of a recursion takes a few blocks of scratch
// memory, as a function that builds temporary arrays and strings does, and releases them all
// when it returns. The engine's scoped temporary allocators (256- and 2048-byte inline buffers
// spilling into the thread's pool) against std::pmr::monotonic_buffer_resource over a stack
// buffer of the same size spilling into the default memory resource (operator new).
//
// "fits": every scope's blocks fit its buffer. "spills": each scope also takes blocks of 1 to
// 4 KB that go to the pool (or to operator new). One item is one scope.
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/memory/thread_temp_pool.h"

#include "bench/bench_ratios.h"

#include <benchmark/benchmark.h>
#include <memory_resource>

namespace korvalin {
namespace {

constexpr int depth = 6;

struct Load {
    u32 small_blocks;   // of 8 to 64 bytes
    u32 spilled_blocks; // of 1 to 4 KB
};

// Touches every block so that the work cannot be dropped.
template <class Take> u32 use_blocks(const Load& load, u32 seed, Take take) {
    u32 sum = 0;
    for (u32 i = 0; i < load.small_blocks; ++i) {
        u8* block = take(8 + (seed + i) % 8 * 8, 8);
        block[0] = u8(i);
        sum += block[0];
    }
    for (u32 i = 0; i < load.spilled_blocks; ++i) {
        u8* block = take(1024 + (seed + i) % 4 * 1024, 16);
        block[0] = u8(i);
        sum += block[0];
    }
    return sum;
}

template <class Scoped> u32 engine_scope(const Load& load, int level) {
    Scoped temp(thread_temp_pool());
    u32 sum = use_blocks(load, u32(level), [&temp](u64 size, u32 alignment) {
        return static_cast<u8*>(temp.allocate(size, alignment).pointer);
    });
    if (level > 1)
        sum += engine_scope<Scoped>(load, level - 1);
    return sum;
}

template <u32 BufferSize> u32 pmr_scope(const Load& load, int level) {
    alignas(16) u8 buffer[BufferSize];
    std::pmr::monotonic_buffer_resource temp(buffer, sizeof buffer);
    u32 sum = use_blocks(load, u32(level), [&temp](u64 size, u32 alignment) {
        return static_cast<u8*>(temp.allocate(size, alignment));
    });
    if (level > 1)
        sum += pmr_scope<BufferSize>(load, level - 1);
    return sum;
}

template <class Scoped> void run_engine(benchmark::State& state, Load load) {
    for (auto _ : state)
        benchmark::DoNotOptimize(engine_scope<Scoped>(load, depth));
    state.SetItemsProcessed(state.iterations() * depth);
}

template <u32 BufferSize> void run_pmr(benchmark::State& state, Load load) {
    for (auto _ : state)
        benchmark::DoNotOptimize(pmr_scope<BufferSize>(load, depth));
    state.SetItemsProcessed(state.iterations() * depth);
}

void BM_scoped_256(benchmark::State& state, Load load) {
    run_engine<ScopedTempAllocator>(state, load);
}
void BM_pmr_256(benchmark::State& state, Load load) {
    run_pmr<256>(state, load);
}
void BM_scoped_2048(benchmark::State& state, Load load) {
    run_engine<ScopedTempAllocator2048>(state, load);
}
void BM_pmr_2048(benchmark::State& state, Load load) {
    run_pmr<2048>(state, load);
}

// 256-byte buffers: four small blocks fit; "spills" adds two of 1 to 4 KB.
BENCHMARK_CAPTURE(BM_scoped_256, fits, Load{4, 0});
BENCHMARK_CAPTURE(BM_pmr_256, fits, Load{4, 0});
BENCHMARK_CAPTURE(BM_scoped_256, spills, Load{4, 2});
BENCHMARK_CAPTURE(BM_pmr_256, spills, Load{4, 2});
// 2048-byte buffers: thirty small blocks fit; "spills" adds two of 1 to 4 KB.
BENCHMARK_CAPTURE(BM_scoped_2048, fits, Load{30, 0});
BENCHMARK_CAPTURE(BM_pmr_2048, fits, Load{30, 0});
BENCHMARK_CAPTURE(BM_scoped_2048, spills, Load{30, 2});
BENCHMARK_CAPTURE(BM_pmr_2048, spills, Load{30, 2});

const bool ratios = bench::add_ratio_rules({
    {"BM_pmr_", "BM_scoped_"},
});

} // namespace
} // namespace korvalin
