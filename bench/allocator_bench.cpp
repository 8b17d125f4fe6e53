// The slot and heap allocators against the C library's malloc and mimalloc: batches of
// allocations of random sizes, freed in reverse order (LIFO) or in a shuffled one, or each block
// freed as soon as it is allocated (immediate). One item is one allocate and free pair.
//
// A resident set of live blocks of the same sizes, allocated before the batches and freed after,
// stands for the engine's long-lived objects; the "cold" runs have none. Either way the slot
// allocator gives a block back to the page allocator the moment its last slot is freed, so a
// batch that spills into blocks of its own maps and unmaps them every time.
//
// mimalloc is opened with dlopen and RTLD_LOCAL and called through mi_malloc and mi_free, so that
// it does not take over malloc for the rest of the program; its benchmarks are skipped when the
// library is not installed.
#include "foundation/memory/heap_allocator.h"
#include "foundation/memory/page_allocator.h"
#include "foundation/memory/slot_allocator.h"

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

SlotAllocator& slots() {
    static SlotAllocator instance("bench_slot", pages(), true);
    return instance;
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

template <class Engine>
void run_subject(benchmark::State& state, Subject subject, const Batch& batch, u32 resident,
                 Engine& engine) {
    switch (subject) {
    case Subject::engine:
        run_batches(
            state, batch, resident, [&](u32 size) { return engine.allocate(size, 8).pointer; },
            [&](void* pointer) { engine.deallocate(pointer); });
        break;
    case Subject::glibc:
        run_batches(state, batch, resident, std::malloc, std::free);
        break;
    case Subject::mimalloc:
        if (!mimalloc().allocate) {
            state.SkipWithError("libmimalloc.so.2 not found");
            return;
        }
        run_batches(state, batch, resident, mimalloc().allocate, mimalloc().free);
        break;
    }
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

} // namespace
} // namespace korvalin
