#include "foundation/containers/array.h"
#include "foundation/memory/generic_allocator.h"
#include "foundation/memory/heap_allocator.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/page_allocator.h"
#include "foundation/memory/proxy_allocator.h"
#include "tests/support/aligned_test_allocator.h"
#include "tests/support/test_allocator.h"

#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <vector>

namespace korvalin {
namespace {

using test::AlignedTestAllocator;
using test::TestAllocator;

// A generic allocator over backends of its own, with the C heap standing in for the slot allocator
// so that what reaches it can be counted.
struct Backends {
    PageAllocator pages{nullptr, true};
    HeapAllocator heap{nullptr, pages, 0x200000, true};
    TestAllocator slot;
    GenericAllocator generic{"test_generic", pages, heap, slot, true};
};

enum class Owner { slot, heap, page };

Owner owner(Backends& backends, u64 slot_allocations_before, const AllocResult& block) {
    if (backends.slot.allocations != slot_allocations_before)
        return Owner::slot;
    if (backends.heap.contains(block.pointer))
        return Owner::heap;
    return Owner::page;
}

const char* owner_name(Owner owner) {
    return owner == Owner::slot ? "slot" : owner == Owner::heap ? "heap" : "page";
}

TEST(GenericAllocator, RoutesBySizeAndWholePageWaste) {
    Backends backends;
    struct Case {
        u64 size;
        Owner expected;
    };
    // Pages take a request when rounding it up wastes less than a tenth of it.
    const Case cases[] = {
        {1, Owner::slot},      {1023, Owner::slot},    {1024, Owner::heap},   {2000, Owner::heap},
        {59579, Owner::heap},  {59580, Owner::page},   {60000, Owner::page},  {65536, Owner::page},
        {65537, Owner::heap},  {100000, Owner::heap},  {119157, Owner::heap}, {119158, Owner::page},
        {536204, Owner::heap}, {536205, Owner::page},  {655359, Owner::page}, {655360, Owner::page},
        {655361, Owner::page}, {3000000, Owner::page},
    };
    for (const Case& c : cases) {
        u64 slot_before = backends.slot.allocations;
        AllocResult block = backends.generic.allocate(c.size, 8);
        ASSERT_NE(block.pointer, nullptr) << c.size;
        EXPECT_EQ(owner(backends, slot_before, block), c.expected)
            << c.size << " went to " << owner_name(owner(backends, slot_before, block));
        if (c.expected == Owner::page) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block.pointer) % 65536, 0u);
            EXPECT_EQ(block.size, (c.size + 65535) / 65536 * 65536);
        }
        EXPECT_GE(block.size, c.size);
        EXPECT_EQ(backends.generic.total_allocated(), block.size);
        EXPECT_EQ(backends.generic.allocated_size(block.pointer), block.size);
        u64 slot_frees = backends.slot.deallocations;
        EXPECT_EQ(backends.generic.deallocate(block.pointer), block.size) << c.size;
        EXPECT_EQ(backends.slot.deallocations - slot_frees, c.expected == Owner::slot ? 1u : 0u);
        EXPECT_EQ(backends.generic.total_allocated(), 0u);
    }
    EXPECT_EQ(backends.pages.total_allocated(),
              backends.heap.total_allocated() + backends.generic.held_page_bytes());
}

// Freed page blocks leave the set, and an address the page allocator hands out again is entered
// again; many at once make the set rebuild itself on the way.
TEST(GenericAllocator, PageBlocksAreTrackedUntilFreed) {
    Backends backends;
    for (int round = 0; round < 3; ++round) {
        AllocResult block = backends.generic.allocate(65536, 8);
        ASSERT_NE(block.pointer, nullptr);
        EXPECT_EQ(backends.generic.deallocate(block.pointer), 65536u);
    }
    std::vector<void*> blocks;
    for (int i = 0; i < 100; ++i)
        blocks.push_back(backends.generic.allocate(65536 * (1 + i % 3), 16).pointer);
    for (size_t i = 0; i < blocks.size(); i += 2)
        EXPECT_EQ(backends.generic.deallocate(blocks[i]), 65536u * (1 + i % 3));
    for (size_t i = 1; i < blocks.size(); i += 2)
        EXPECT_EQ(backends.generic.allocated_size(blocks[i]), 65536u * (1 + i % 3));
    for (size_t i = 1; i < blocks.size(); i += 2)
        backends.generic.deallocate(blocks[i]);
    EXPECT_EQ(backends.generic.total_allocated(), 0u);
    EXPECT_EQ(backends.slot.deallocations, 0u);
    u64 held = backends.generic.held_page_bytes();
    EXPECT_LE(held, GenericAllocator::kept_page_bytes);
    EXPECT_EQ(backends.pages.total_allocated(), backends.heap.total_allocated() + held);
}

// A freed page block is held back and serves a later request of up to its size and at least half
// of it, whole; the destructor gives the held blocks back.
TEST(GenericAllocator, HeldPageBlocksServeRequestsOfUpToTheirSize) {
    PageAllocator pages(nullptr, true);
    HeapAllocator heap(nullptr, pages, 0x200000, true);
    TestAllocator slot;
    {
        GenericAllocator generic(nullptr, pages, heap, slot, true);
        void* block = generic.allocate(4 * 65536, 8).pointer;
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(generic.deallocate(block), 4 * 65536u);
        EXPECT_EQ(generic.total_allocated(), 0u);
        EXPECT_EQ(generic.held_page_bytes(), 4 * 65536u);

        AllocResult again = generic.allocate(2 * 65536, 8);
        EXPECT_EQ(again.pointer, block);
        EXPECT_EQ(again.size, 4 * 65536u);
        EXPECT_EQ(generic.allocated_size(block), 4 * 65536u);
        EXPECT_EQ(generic.total_allocated(), 4 * 65536u);
        EXPECT_EQ(generic.held_page_bytes(), 0u);
        generic.deallocate(block);

        AllocResult small = generic.allocate(65536, 8); // under half of the held block
        EXPECT_NE(small.pointer, block);
        generic.deallocate(small.pointer);
        EXPECT_EQ(generic.held_page_bytes(), 5 * 65536u);
        EXPECT_EQ(pages.total_allocated(), heap.total_allocated() + 5 * 65536u);
    }
    EXPECT_EQ(pages.total_allocated(), heap.total_allocated());
}

// Each thread holds the page blocks it frees, whoever took them: a block freed on another thread
// serves that thread's next request, not the taker's, and goes back when that thread ends.
TEST(GenericAllocator, PageBlockFreedOnAnotherThreadJoinsThatThreadsHold) {
    Backends backends;
    GenericAllocator& generic = backends.generic;
    AllocResult block = generic.allocate(3 * 65536, 8);
    ASSERT_NE(block.pointer, nullptr);
    std::promise<void> freed, taker_done;
    void* again = nullptr;
    std::thread freer([&] {
        EXPECT_EQ(generic.deallocate(block.pointer), 3 * 65536u);
        freed.set_value();
        taker_done.get_future().wait();
        again = generic.allocate(3 * 65536, 8).pointer;
        generic.deallocate(again);
    });
    freed.get_future().wait();
    EXPECT_EQ(generic.held_page_bytes(), 3 * 65536u);
    AllocResult taker = generic.allocate(3 * 65536, 8);
    EXPECT_NE(taker.pointer, block.pointer);
    generic.deallocate(taker.pointer);
    taker_done.set_value();
    freer.join();
    EXPECT_EQ(again, block.pointer);
    EXPECT_EQ(generic.total_allocated(), 0u);
    // Only the taker's own hold is left: the freer's went back when it ended.
    EXPECT_EQ(generic.held_page_bytes(), 3 * 65536u);
    EXPECT_EQ(backends.pages.total_allocated(), backends.heap.total_allocated() + 3 * 65536u);
}

// A thread's hold is bounded by count and by bytes, giving its oldest blocks back first; a block
// larger than the whole hold goes straight back; a thread that ends with a full hold gives it all
// back.
TEST(GenericAllocator, AThreadsHoldIsBoundedAndGoesBackWhenItEnds) {
    constexpr u64 page = 65536;
    struct Case {
        u64 size;
        u32 count;
        u32 held; // how many of the freed blocks stay held
    };
    const Case cases[] = {
        {page, GenericAllocator::kept_page_blocks + 4, GenericAllocator::kept_page_blocks},
        {16 * page, 12, u32(GenericAllocator::kept_page_bytes / (16 * page))},
        {GenericAllocator::kept_page_bytes + page, 2, 0},
    };
    for (const Case& c : cases) {
        Backends backends;
        GenericAllocator& generic = backends.generic;
        std::thread worker([&] {
            std::vector<void*> blocks;
            for (u32 i = 0; i < c.count; ++i)
                blocks.push_back(generic.allocate(c.size, 8).pointer);
            for (void* block : blocks)
                generic.deallocate(block);
            EXPECT_EQ(generic.held_page_bytes(), c.held * c.size) << c.size;
            EXPECT_EQ(backends.pages.total_allocated(),
                      backends.heap.total_allocated() + c.held * c.size);
            // The newest blocks stayed: the last one freed serves the next request.
            if (c.held != 0) {
                void* next = generic.allocate(c.size, 8).pointer;
                EXPECT_EQ(next, blocks.back()) << c.size;
                generic.deallocate(next);
            }
        });
        worker.join();
        EXPECT_EQ(generic.held_page_bytes(), 0u);
        EXPECT_EQ(generic.total_allocated(), 0u);
        EXPECT_EQ(backends.pages.total_allocated(), backends.heap.total_allocated()) << c.size;
    }
}

// Destruction gives back every hold: a thread's that is still running (and never uses the
// allocator again), and the shared one of an allocator built without locking.
TEST(GenericAllocator, DestructionGivesBackHeldPageBlocks) {
    PageAllocator pages(nullptr, true);
    HeapAllocator heap(nullptr, pages, 0x200000, true);
    TestAllocator slot;
    for (bool locking : {true, false}) {
        std::promise<void> held, destroyed;
        std::thread holder;
        {
            GenericAllocator generic(nullptr, pages, heap, slot, locking);
            void* here = generic.allocate(2 * 65536, 8).pointer;
            generic.deallocate(here);
            if (locking) {
                holder = std::thread([&] {
                    generic.deallocate(generic.allocate(5 * 65536, 8).pointer);
                    held.set_value();
                    destroyed.get_future().wait();
                });
                held.get_future().wait();
            }
            EXPECT_EQ(generic.held_page_bytes(), (locking ? 7 : 2) * 65536u);
            EXPECT_EQ(pages.total_allocated(), heap.total_allocated() + generic.held_page_bytes());
        }
        EXPECT_EQ(pages.total_allocated(), heap.total_allocated()) << locking;
        if (locking) {
            destroyed.set_value();
            holder.join();
        }
    }
}

TEST(GenericAllocator, RefusalsGiveNullAndKeepTheTotal) {
    Backends backends;
    AllocResult kept = backends.generic.allocate(5000, 8);
    u64 total = backends.generic.total_allocated();

    AllocResult empty = backends.generic.allocate(0, 8);
    EXPECT_EQ(empty.pointer, nullptr);
    EXPECT_EQ(backends.slot.allocations, 0u); // the slot allocator's proxy answers size 0 itself
    backends.slot.fail = true;
    EXPECT_EQ(backends.generic.allocate(100, 8).pointer, nullptr);
    AllocResult huge =
        backends.generic.allocate(1ull << 60, 8); // whole pages, which the system refuses
    EXPECT_EQ(huge.pointer, nullptr);
    EXPECT_EQ(huge.size, 0u);
    EXPECT_EQ(backends.generic.total_allocated(), total);
    EXPECT_EQ(backends.generic.deallocate(nullptr), 0u);
    EXPECT_EQ(backends.generic.total_allocated(), total);
    backends.generic.deallocate(kept.pointer);
}

// The set of page blocks keeps its storage in the heap; a page block it cannot record could never
// be freed, so it goes back at once.
TEST(GenericAllocator, PageBlockThatCannotBeRecordedIsGivenBack) {
    AlignedTestAllocator regions;
    regions.fail = true;
    PageAllocator pages(nullptr, true);
    HeapAllocator heap(nullptr, regions, 0x200000, true); // no first region: serves nothing
    TestAllocator slot;
    GenericAllocator generic(nullptr, pages, heap, slot, true);
    AllocResult block = generic.allocate(65536, 8);
    EXPECT_EQ(block.pointer, nullptr);
    EXPECT_EQ(block.size, 0u);
    EXPECT_EQ(pages.total_allocated(), 0u);
    EXPECT_EQ(generic.total_allocated(), 0u);
}

TEST(GenericAllocator, PartsAreItsBackingAndProxiesOverItListThem) {
    Allocator& generic = default_allocator();
    EXPECT_STREQ(generic.name(), "generic_allocator");
    EXPECT_TRUE(generic.is_thread_safe());
    ProxyAllocator subsystem("subsystem", generic);
    for (Allocator* allocator : {&generic, static_cast<Allocator*>(&subsystem)}) {
        Array<Allocator*> backends(default_allocator());
        allocator->backing_allocators(backends);
        ASSERT_EQ(backends.size(), 3u);
        EXPECT_STREQ(backends[0]->name(), "generic_slot");
        EXPECT_STREQ(backends[1]->name(), "generic_heap");
        EXPECT_STREQ(backends[2]->name(), "generic_page");
        // Each allocator names what it stands on: the slot and heap allocators draw from pages.
        Array<Allocator*> below(default_allocator());
        for (Allocator* backend : backends)
            backend->backing_allocators(below);
        ASSERT_EQ(below.size(), 2u);
        EXPECT_EQ(below[0], memory_globals.page_allocator);
        EXPECT_EQ(below[1], memory_globals.page_allocator);
    }
}

// Every size class, the heap and the pages at once from several threads; each block is filled
// with its owner's byte and checked before it is freed.
TEST(GenericAllocator, DefaultAllocatorSharedByThreads) {
    Allocator& generic = default_allocator();
    u64 total_before = generic.total_allocated();
    auto work = [&generic](unsigned seed) {
        std::mt19937 random(seed);
        std::vector<std::pair<u8*, u64>> live;
        for (int i = 0; i < 3000; ++i) {
            if (!live.empty() && random() % 3 == 0) {
                size_t pick = random() % live.size();
                auto [block, size] = live[pick];
                for (u64 at = 0; at < size; at += 97)
                    ASSERT_EQ(block[at], u8(seed));
                generic.deallocate(block);
                live[pick] = live.back();
                live.pop_back();
                continue;
            }
            u32 kind = random() % 10;
            u64 size = kind < 7   ? 1 + random() % 1023
                       : kind < 9 ? 1024 + random() % 60000
                                  : 65536 * (1 + random() % 4);
            u8* block = static_cast<u8*>(generic.allocate(size, 8).pointer);
            ASSERT_NE(block, nullptr);
            std::memset(block, u8(seed), size);
            live.push_back({block, size});
        }
        for (auto [block, size] : live)
            generic.deallocate(block);
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t <= 4; ++t)
        threads.emplace_back(work, t);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(generic.total_allocated(), total_before);
}

} // namespace
} // namespace korvalin
