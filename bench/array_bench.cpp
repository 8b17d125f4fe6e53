// Array appends from the engine's default allocator against std::vector appends from malloc.
#include "foundation/containers/array.h"
#include "foundation/memory/memory_globals.h"

#include "bench/bench_ratios.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace korvalin {
namespace {

// The array is built and destroyed inside the timed loop, so each iteration pays for growth from
// empty and for giving the memory back, as the std::vector variant does.
void BM_array_push_back(benchmark::State& state) {
    for (auto _ : state) {
        Array<u32> array(default_allocator());
        for (u32 i = 0; i < u32(state.range(0)); ++i)
            array.push_back(i);
        benchmark::DoNotOptimize(array.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Both benchmarks take the same range, because the size becomes part of the name and ratios pair
// names.
BENCHMARK(BM_array_push_back)->Range(64, 1 << 16);

void BM_std_vector_push_back(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<u32> vector;
        for (u32 i = 0; i < u32(state.range(0)); ++i)
            vector.push_back(i);
        benchmark::DoNotOptimize(vector.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_std_vector_push_back)->Range(64, 1 << 16);

// "BM_std_vector_push_back/64" is thus divided by "BM_array_push_back/64".
const bool ratios = bench::add_ratio_rules({
    {"BM_std_vector_push_back", "BM_array_push_back"},
});

} // namespace
} // namespace korvalin
