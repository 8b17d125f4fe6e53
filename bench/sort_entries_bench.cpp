// Gathering and sorting a batch's sort entries, as the device does before it executes a frame,
// against what a programmer would write instead: the same gather followed by std::stable_sort,
// or by Boost.Sort's spreadsort (a hybrid radix sort, not stable) on the same 32-byte entries.
//
// Keys look like a frame's: a few layers, passes and generator steps in the top bytes, 16 depth
// bits near the bottom, the instancing flag sometimes set; most bytes are shared, so the engine's
// sort skips most passes. The counter passes_skipped says how many of the eight byte passes it
// skipped. Entries come from four render contexts, as several render jobs would give them.
#include "foundation/memory/memory_globals.h"
#include "renderer/device/render_device.h"

#include "bench/bench_ratios.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <boost/sort/spreadsort/integer_sort.hpp>
#include <cstdlib>
#include <cstring>
#include <random>

namespace korvalin {
namespace {

constexpr u32 context_count = 4;

u64 frame_key(std::mt19937_64& random) {
    u64 bits = random();
    u64 layer = bits % 6;
    u64 pass = (bits >> 8) % 3;
    u64 step = (bits >> 16) % 4;
    u64 depth = (bits >> 24) & 0xFFFF;
    u64 instanced = (bits >> 40) % 8 == 0 ? sort_key::instanced : 0;
    return (layer << sort_key::layer_shift) | (pass << sort_key::high_pass_shift) |
           (step << sort_key::generator_step_shift) | instanced | (depth << sort_key::depth_shift);
}

// A device whose contexts hold n entries between them, made once per size.
class Batch {
public:
    explicit Batch(u32 n) {
        std::mt19937_64 random(n);
        for (u32 c = 0; c < context_count; ++c)
            contexts_[c] = device_.new_context();
        for (u32 i = 0; i < n; ++i) {
            RenderContext* context = contexts_[i % context_count];
            context->begin_state_block(frame_key(random));
            context->end_state_block();
        }
    }
    ~Batch() {
        for (RenderContext* context : contexts_)
            device_.release_context(context);
    }

    NullRenderDevice& device() { return device_; }
    RenderContext* const* contexts() const { return contexts_; }

    // The gather the reference sorts start from: the entries of each context in turn.
    void gather(PodArray<SortEntry>& out) const {
        out.clear();
        for (RenderContext* context : contexts_) {
            const PodArray<SortEntry>& entries = context->entries();
            u32 at = out.size();
            if (!out.resize(at + entries.size()))
                std::abort();
            std::memcpy(out.data() + at, entries.data(), entries.size() * sizeof(SortEntry));
        }
    }

private:
    NullRenderDevice device_;
    RenderContext* contexts_[context_count] = {};
};

void BM_gather_sort_entries(benchmark::State& state) {
    Batch batch(u32(state.range(0)));
    PodArray<SortEntry> out(default_allocator());
    u32 passes = 0;
    for (auto _ : state) {
        passes = batch.device().gather_sort_entries(out, context_count, batch.contexts());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["passes_skipped"] = 8 - passes;
    state.SetItemsProcessed(i64(state.iterations()) * state.range(0));
}

void BM_std_stable_sort(benchmark::State& state) {
    Batch batch(u32(state.range(0)));
    PodArray<SortEntry> out(default_allocator());
    for (auto _ : state) {
        batch.gather(out);
        std::stable_sort(out.begin(), out.end(),
                         [](const SortEntry& a, const SortEntry& b) { return a.key < b.key; });
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(i64(state.iterations()) * state.range(0));
}

void BM_boost_spreadsort(benchmark::State& state) {
    Batch batch(u32(state.range(0)));
    PodArray<SortEntry> out(default_allocator());
    auto shifted_key = [](const SortEntry& entry, unsigned shift) { return entry.key >> shift; };
    auto less = [](const SortEntry& a, const SortEntry& b) { return a.key < b.key; };
    for (auto _ : state) {
        batch.gather(out);
        boost::sort::spreadsort::integer_sort(out.begin(), out.end(), shifted_key, less);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(i64(state.iterations()) * state.range(0));
}

BENCHMARK(BM_gather_sort_entries)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_std_stable_sort)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_boost_spreadsort)->Arg(1000)->Arg(10000)->Arg(100000);

const bool ratios = bench::add_ratio_rules({
    {"BM_std_stable_sort/", "BM_gather_sort_entries/"},
    {"BM_boost_spreadsort/", "BM_gather_sort_entries/"},
});

} // namespace
} // namespace korvalin
