// The slot and heap allocators against the C library's malloc and mimalloc: batches of
// allocations of random sizes, freed in reverse order (LIFO) or in a shuffled one, or each block
// freed as soon as it is allocated (immediate). One item is one allocate and free pair.
//
// A resident set of live blocks of the same sizes, allocated before the batches and freed after,
// stands for the engine's long-lived objects; the "cold" runs have none. The slot allocator is
// the allocator set's own, with its thread lists and kept blocks.
//
// The generic allocator, the engine's default, runs a mixed trace: mostly small blocks, some of
// heap size and a few of whole pages, allocated and freed in random order around a live set of
// about a thousand blocks.
//
// mimalloc is opened with dlopen and RTLD_LOCAL and called through mi_malloc and mi_free, so that
// it does not take over malloc for the rest of the program; its benchmarks are skipped when the
// library is not installed.
#include "foundation/memory/heap_allocator.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/page_allocator.h"
#include "foundation/memory/slot_allocator.h"

#include "bench/bench_ratios.h"
#include <algorithm>

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <dlfcn.h>
#include <numeric>
#include <random>
#include <vector>

namespace korvalin {
namespace {

PageAllocator& pages() {
    static PageAllocator instance(nullptr, true);
    return instance;
}

// The allocator set's own slot allocator, with the thread caches and kept blocks it runs with.
SlotAllocator& slots() {
    return *memory_globals.slot_allocator;
}

HeapAllocator& heap() {
    static HeapAllocator instance("bench_heap", pages(), 0x200000, true);
    return instance;
}

struct Mimalloc {
    void* (*allocate)(size_t) = nullptr;
    void (*free)(void*) = nullptr;
};

const Mimalloc& mimalloc() {
    static Mimalloc loaded = [] {
        Mimalloc functions;
        if (void* library = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL)) {
            functions.allocate = reinterpret_cast<void* (*)(size_t)>(dlsym(library, "mi_malloc"));
            functions.free = reinterpret_cast<void (*)(void*)>(dlsym(library, "mi_free"));
        }
        return functions;
    }();
    return loaded;
}

enum class Order { lifo, shuffled, immediate };

struct Batch {
    std::vector<u32> sizes;
    std::vector<u32> free_order; // empty: each block is freed at once
};

Batch make_batch(u32 count, u32 min_size, u32 max_size, Order order, u64 seed) {
    std::mt19937_64 random(seed);
    Batch batch;
    for (u32 i = 0; i < count; ++i)
        batch.sizes.push_back(min_size + u32(random() % (max_size - min_size + 1)));
    if (order == Order::immediate)
        return batch;
    batch.free_order.resize(count);
    std::iota(batch.free_order.begin(), batch.free_order.end(), 0u);
    if (order == Order::lifo)
        std::reverse(batch.free_order.begin(), batch.free_order.end());
    else
        std::shuffle(batch.free_order.begin(), batch.free_order.end(), random);
    return batch;
}

template <class Allocate, class Free>
void run_batches(benchmark::State& state, const Batch& batch, u32 resident_count, Allocate allocate,
                 Free free) {
    std::vector<void*> resident;
    for (u32 i = 0; i < resident_count; ++i)
        resident.push_back(allocate(batch.sizes[i % batch.sizes.size()]));
    std::vector<void*> blocks(batch.sizes.size());
    for (auto _ : state) {
        if (batch.free_order.empty()) {
            for (u32 size : batch.sizes) {
                void* block = allocate(size);
                *static_cast<volatile char*>(block) = 1;
                free(block);
            }
            continue;
        }
        for (size_t i = 0; i < blocks.size(); ++i) {
            blocks[i] = allocate(batch.sizes[i]);
            *static_cast<volatile char*>(blocks[i]) = 1;
        }
        for (u32 index : batch.free_order)
            free(blocks[index]);
        benchmark::ClobberMemory();
    }
    for (void* block : resident)
        free(block);
    state.SetItemsProcessed(state.iterations() * i64(blocks.size()));
}

enum class Subject { engine, glibc, mimalloc };

// Calls run(allocate, free) with the subject's pair of functions; the engine's allocators are
// asked for alignment 8.
template <class Engine, class Run>
void with_subject(benchmark::State& state, Subject subject, Engine& engine, Run run) {
    switch (subject) {
    case Subject::engine:
        run([&](u32 size) { return engine.allocate(size, 8).pointer; },
            [&](void* pointer) { engine.deallocate(pointer); });
        break;
    case Subject::glibc:
        run(std::malloc, std::free);
        break;
    case Subject::mimalloc:
        if (!mimalloc().allocate) {
            state.SkipWithError("libmimalloc.so.2 not found");
            return;
        }
        run(mimalloc().allocate, mimalloc().free);
        break;
    }
}

template <class Engine>
void run_subject(benchmark::State& state, Subject subject, const Batch& batch, u32 resident,
                 Engine& engine) {
    with_subject(state, subject, engine, [&](auto allocate, auto free) {
        run_batches(state, batch, resident, allocate, free);
    });
}

// 16 to 1023 bytes, 1000 blocks a batch over 4000 resident ones: the slot allocator's range.
void BM_small(benchmark::State& state, Subject subject, Order order, u32 resident) {
    Batch batch = make_batch(1000, 16, 1023, order, 7 + u64(state.thread_index()));
    run_subject(state, subject, batch, resident, slots());
}

// 1 KB to 64 KB, 200 blocks a batch over 200 resident ones.
void BM_medium(benchmark::State& state, Subject subject, Order order) {
    Batch batch = make_batch(200, 1024, 65536, order, 11 + u64(state.thread_index()));
    run_subject(state, subject, batch, 200, heap());
}

// One step of a trace: allocate size bytes into a slot of the live set, or (size 0) free the
// block held there.
struct TraceStep {
    u32 slot;
    u32 size;
};

// Sizes: 85% under 1 KB (half of them under 128 bytes), 12% from 1 KB to 64 KB, 3% from 64 KB to
// 1 MB. Without whole pages, the last 15% run from 1 KB to 48 KB only, below what the generic
// allocator sends to pages. Allocation is the likelier step while fewer than half of live_max
// blocks are live, so the live set hovers around that half, as long-lived engine objects keep it
// from emptying; the trace ends with all freed.
std::vector<TraceStep> make_trace(u32 steps, u32 live_max, bool whole_pages, u64 seed) {
    std::mt19937_64 random(seed);
    std::vector<TraceStep> trace;
    std::vector<u32> live, free_slots(live_max);
    std::iota(free_slots.begin(), free_slots.end(), 0u);
    auto pick_size = [&random, whole_pages] {
        u32 kind = u32(random() % 100);
        if (kind < 42)
            return 8 + u32(random() % 120);
        if (kind < 85)
            return 128 + u32(random() % 896);
        if (!whole_pages)
            return 1024 + u32(random() % (49152 - 1024));
        if (kind < 97)
            return 1024 + u32(random() % (65536 - 1024));
        return 65536 + u32(random() % (1048576 - 65536));
    };
    for (u32 i = 0; i < steps; ++i) {
        bool allocate = random() % live_max >= live.size();
        if (allocate) {
            u32 slot = free_slots.back();
            free_slots.pop_back();
            live.push_back(slot);
            trace.push_back({slot, pick_size()});
        } else {
            size_t pick = random() % live.size();
            trace.push_back({live[pick], 0});
            free_slots.push_back(live[pick]);
            live[pick] = live.back();
            live.pop_back();
        }
    }
    for (u32 slot : live)
        trace.push_back({slot, 0});
    return trace;
}

template <class Allocate, class Free>
void run_trace(benchmark::State& state, const std::vector<TraceStep>& trace, u32 live_max,
               Allocate allocate, Free free) {
    std::vector<void*> blocks(live_max);
    for (auto _ : state) {
        for (const TraceStep& step : trace) {
            if (step.size) {
                blocks[step.slot] = allocate(step.size);
                *static_cast<volatile char*>(blocks[step.slot]) = 1;
            } else {
                free(blocks[step.slot]);
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * i64(trace.size()));
}

// One item is one allocation or one free.
void BM_mixed(benchmark::State& state, Subject subject, bool whole_pages) {
    constexpr u32 live_max = 2000;
    std::vector<TraceStep> trace =
        make_trace(20000, live_max, whole_pages, 17 + u64(state.thread_index()));
    with_subject(state, subject, default_allocator(), [&](auto allocate, auto free) {
        run_trace(state, trace, live_max, allocate, free);
    });
}

#define KORVALIN_SMALL(name, subject, order, resident)                                             \
    BENCHMARK_CAPTURE(BM_small, name, Subject::subject, Order::order, resident)                    \
        ->Threads(1)                                                                               \
        ->Threads(8)                                                                               \
        ->UseRealTime()

KORVALIN_SMALL(slot_immediate, engine, immediate, 4000);
KORVALIN_SMALL(glibc_immediate, glibc, immediate, 4000);
KORVALIN_SMALL(mimalloc_immediate, mimalloc, immediate, 4000);
KORVALIN_SMALL(slot_lifo, engine, lifo, 4000);
KORVALIN_SMALL(glibc_lifo, glibc, lifo, 4000);
KORVALIN_SMALL(mimalloc_lifo, mimalloc, lifo, 4000);
KORVALIN_SMALL(slot_shuffled, engine, shuffled, 4000);
KORVALIN_SMALL(glibc_shuffled, glibc, shuffled, 4000);
KORVALIN_SMALL(mimalloc_shuffled, mimalloc, shuffled, 4000);
KORVALIN_SMALL(slot_lifo_cold, engine, lifo, 0);
KORVALIN_SMALL(glibc_lifo_cold, glibc, lifo, 0);

BENCHMARK_CAPTURE(BM_medium, heap_immediate, Subject::engine, Order::immediate);
BENCHMARK_CAPTURE(BM_medium, glibc_immediate, Subject::glibc, Order::immediate);
BENCHMARK_CAPTURE(BM_medium, heap_lifo, Subject::engine, Order::lifo);
BENCHMARK_CAPTURE(BM_medium, glibc_lifo, Subject::glibc, Order::lifo);
BENCHMARK_CAPTURE(BM_medium, heap_shuffled, Subject::engine, Order::shuffled);
BENCHMARK_CAPTURE(BM_medium, glibc_shuffled, Subject::glibc, Order::shuffled);

#define KORVALIN_MIXED(name, subject, whole_pages)                                                 \
    BENCHMARK_CAPTURE(BM_mixed, name, Subject::subject, whole_pages)                               \
        ->Threads(1)                                                                               \
        ->Threads(4)                                                                               \
        ->UseRealTime()

KORVALIN_MIXED(generic, engine, true);
KORVALIN_MIXED(glibc, glibc, true);
KORVALIN_MIXED(mimalloc, mimalloc, true);
// Slot and heap sizes only: no whole pages.
KORVALIN_MIXED(generic_no_pages, engine, false);
KORVALIN_MIXED(glibc_no_pages, glibc, false);
KORVALIN_MIXED(mimalloc_no_pages, mimalloc, false);

const bool ratios = bench::add_ratio_rules({
    {"BM_small/glibc_", "BM_small/slot_"},
    {"BM_small/mimalloc_", "BM_small/slot_"},
    {"BM_medium/glibc_", "BM_medium/heap_"},
    {"BM_mixed/glibc", "BM_mixed/generic"},
    {"BM_mixed/mimalloc", "BM_mixed/generic"},
});

} // namespace
} // namespace korvalin
