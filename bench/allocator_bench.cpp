// The slot and heap allocators against the C library's malloc and mimalloc: batches of
// allocations of random sizes, freed in reverse order (LIFO) or in a shuffled one, or each block
// freed as soon as it is allocated (immediate). One item is one allocate and free pair.
//
// A resident set of live blocks of the same sizes, allocated before the batches and freed after,
// stands for the engine's long-lived objects. Without one ("cold"), a batch that empties a slot
// block gives it back to the page source and the next batch maps it again.
//
// mimalloc is opened with dlopen and RTLD_LOCAL and called through mi_malloc and mi_free, so that
// it does not take over malloc for the rest of the program; its benchmarks are skipped when the
// library is not installed.
#include "foundation/memory/heap_allocator.h"
#include "foundation/memory/slot_allocator.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <sys/mman.h>
#include <vector>

namespace korvalin {
namespace {

// Stands in until the page allocator is built: 64 KB-aligned regions straight from mmap.
class MmapPages final : public Allocator {
public:
    static constexpr u64 granularity = 65536;

    MmapPages() : Allocator(nullptr) {}

    AllocResult allocate(u64 size, u32) override {
        u64 rounded = (size + granularity - 1) / granularity * granularity;
        void* mapped = mmap(nullptr, rounded + granularity, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            return {};
        u8* start = static_cast<u8*>(mapped);
        u64 lead = (granularity - reinterpret_cast<uintptr_t>(start) % granularity) % granularity;
        if (lead)
            munmap(start, lead);
        if (granularity - lead)
            munmap(start + lead + rounded, granularity - lead);
        std::lock_guard<std::mutex> hold(mutex_);
        sizes_[start + lead] = rounded;
        return {start + lead, rounded};
    }

    u64 deallocate(void* pointer) override {
        if (!pointer)
            return 0;
        u64 size = allocated_size(pointer);
        munmap(pointer, size);
        std::lock_guard<std::mutex> hold(mutex_);
        sizes_.erase(pointer);
        return size;
    }

    u64 allocated_size(void* pointer) override {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = sizes_.find(pointer);
        return found == sizes_.end() ? 0 : found->second;
    }

    bool is_thread_safe() const override { return true; }

private:
    std::mutex mutex_;
    std::map<void*, u64> sizes_;
};

MmapPages& pages() {
    static MmapPages instance;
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
