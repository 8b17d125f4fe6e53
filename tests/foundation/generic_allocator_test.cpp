#include "foundation/containers/array.h"
#include "foundation/memory/generic_allocator.h"
#include "foundation/memory/heap_allocator.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/page_allocator.h"
#include "foundation/memory/proxy_allocator.h"
#include "tests/support/aligned_test_allocator.h"
#include "tests/support/test_allocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <vector>

namespace korvalin {
namespace {

using test::AlignedTestAllocator;
using test::TestAllocator;

// A generic allocator over parts of its own, with the C heap standing in for the slot part so
// that what reaches it can be counted.
struct Parts {
    PageAllocator pages{nullptr, true};
    HeapAllocator heap{nullptr, pages, 0x200000, true};
    TestAllocator slot;
    GenericAllocator generic{"test_generic", pages, heap, slot, true};
};

enum class Part { slot, heap, page };

Part owner(Parts& parts, u64 slot_allocations_before, const AllocResult& block) {
    if (parts.slot.allocations != slot_allocations_before)
        return Part::slot;
    if (parts.heap.contains(block.pointer))
        return Part::heap;
    return Part::page;
}

const char* part_name(Part part) {
    return part == Part::slot ? "slot" : part == Part::heap ? "heap" : "page";
}

TEST(GenericAllocator, RoutesBySizeAndWholePageWaste) {
    Parts parts;
    struct Case {
        u64 size;
        Part part;
    };
    // Pages take a request when rounding it up wastes less than a tenth of it.
    const Case cases[] = {
        {1, Part::slot},      {1023, Part::slot},    {1024, Part::heap},   {2000, Part::heap},
        {59579, Part::heap},  {59580, Part::page},   {60000, Part::page},  {65536, Part::page},
        {65537, Part::heap},  {100000, Part::heap},  {119157, Part::heap}, {119158, Part::page},
        {536204, Part::heap}, {536205, Part::page},  {655359, Part::page}, {655360, Part::page},
        {655361, Part::page}, {3000000, Part::page},
    };
    for (const Case& c : cases) {
        u64 slot_before = parts.slot.allocations;
        AllocResult block = parts.generic.allocate(c.size, 8);
        ASSERT_NE(block.pointer, nullptr) << c.size;
        EXPECT_EQ(owner(parts, slot_before, block), c.part)
            << c.size << " went to " << part_name(owner(parts, slot_before, block));
        if (c.part == Part::page) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block.pointer) % 65536, 0u);
            EXPECT_EQ(block.size, (c.size + 65535) / 65536 * 65536);
        }
        EXPECT_GE(block.size, c.size);
        EXPECT_EQ(parts.generic.total_allocated(), block.size);
        EXPECT_EQ(parts.generic.allocated_size(block.pointer), block.size);
        u64 slot_frees = parts.slot.deallocations;
        EXPECT_EQ(parts.generic.deallocate(block.pointer), block.size) << c.size;
        EXPECT_EQ(parts.slot.deallocations - slot_frees, c.part == Part::slot ? 1u : 0u);
        EXPECT_EQ(parts.generic.total_allocated(), 0u);
    }
    EXPECT_EQ(parts.pages.total_allocated(), parts.heap.total_allocated());
}

// Freed page blocks leave the set, and an address the page allocator hands out again is entered
// again; many at once make the set rebuild itself on the way.
TEST(GenericAllocator, PageBlocksAreTrackedUntilFreed) {
    Parts parts;
    for (int round = 0; round < 3; ++round) {
        AllocResult block = parts.generic.allocate(65536, 8);
        ASSERT_NE(block.pointer, nullptr);
        EXPECT_EQ(parts.generic.deallocate(block.pointer), 65536u);
    }
    std::vector<void*> blocks;
    for (int i = 0; i < 100; ++i)
        blocks.push_back(parts.generic.allocate(65536 * (1 + i % 3), 16).pointer);
    for (size_t i = 0; i < blocks.size(); i += 2)
        EXPECT_EQ(parts.generic.deallocate(blocks[i]), 65536u * (1 + i % 3));
    for (size_t i = 1; i < blocks.size(); i += 2)
        EXPECT_EQ(parts.generic.allocated_size(blocks[i]), 65536u * (1 + i % 3));
    for (size_t i = 1; i < blocks.size(); i += 2)
        parts.generic.deallocate(blocks[i]);
    EXPECT_EQ(parts.generic.total_allocated(), 0u);
    EXPECT_EQ(parts.slot.deallocations, 0u);
    EXPECT_EQ(parts.pages.total_allocated(), parts.heap.total_allocated());
}

TEST(GenericAllocator, RefusalsGiveNullAndKeepTheTotal) {
    Parts parts;
    AllocResult kept = parts.generic.allocate(5000, 8);
    u64 total = parts.generic.total_allocated();

    AllocResult empty = parts.generic.allocate(0, 8);
    EXPECT_EQ(empty.pointer, nullptr);
    EXPECT_EQ(parts.slot.allocations, 0u); // the slot part's proxy answers size 0 itself
    parts.slot.fail = true;
    EXPECT_EQ(parts.generic.allocate(100, 8).pointer, nullptr);
    AllocResult huge =
        parts.generic.allocate(1ull << 60, 8); // whole pages, which the system refuses
    EXPECT_EQ(huge.pointer, nullptr);
    EXPECT_EQ(huge.size, 0u);
    EXPECT_EQ(parts.generic.total_allocated(), total);
    EXPECT_EQ(parts.generic.deallocate(nullptr), 0u);
    EXPECT_EQ(parts.generic.total_allocated(), total);
    parts.generic.deallocate(kept.pointer);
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
        Array<Allocator*> parts(default_allocator());
        allocator->backing_allocators(parts);
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_STREQ(parts[0]->name(), "generic_slot");
        EXPECT_STREQ(parts[1]->name(), "generic_heap");
        EXPECT_STREQ(parts[2]->name(), "generic_page");
        // Each part names what it stands on: the slot and heap allocators draw from pages.
        Array<Allocator*> below(default_allocator());
        for (Allocator* part : parts)
            part->backing_allocators(below);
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
