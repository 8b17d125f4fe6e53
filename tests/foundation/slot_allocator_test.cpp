#include "foundation/containers/array.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/page_allocator.h"
#include "foundation/memory/slot_allocator.h"
#include "tests/foundation/pointer_address.h"
#include "tests/support/aligned_test_allocator.h"
#include "tests/support/test_allocator.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace korvalin {
namespace {

using test::address;
using test::AlignedTestAllocator;

constexpr u64 block_bytes = 65536;
constexpr u64 slab_bytes = 16384;

TEST(SlotAllocator, ClassesAndTheirSlabCapacities) {
    AlignedTestAllocator pages;
    SlotAllocator slots(nullptr, pages, false);
    const u32 sizes[] = {8,   12,  16,  20,  24,  28,  32,  36,  40,  48,  56,
                         64,  72,  80,  96,  112, 128, 144, 160, 192, 224, 256,
                         288, 320, 384, 448, 512, 576, 640, 768, 896, 1024};
    ASSERT_EQ(slots.class_count(), 32u);
    for (u32 i = 0; i < 32; ++i)
        EXPECT_EQ(slots.slot_class(i).slot_size, sizes[i]) << "class " << i;

    struct Case {
        u32 class_index;
        u32 capacity;
    };
    for (Case c : {Case{0, 2038}, Case{1, 1358}, Case{6, 509}, Case{21, 63}, Case{31, 15}}) {
        AllocResult slot = slots.allocate(sizes[c.class_index], 4);
        ASSERT_NE(slot.pointer, nullptr);
        EXPECT_EQ(slots.slot_class(c.class_index).capacity, c.capacity) << sizes[c.class_index];
        slots.deallocate(slot.pointer);
    }
    EXPECT_EQ(pages.live_regions(), 0u);
}

TEST(SlotAllocator, RequestsMapToTheFirstClassThatFitsAndDividesTheAlignment) {
    AlignedTestAllocator pages;
    SlotAllocator slots(nullptr, pages, false);
    struct Case {
        u64 size;
        u32 alignment;
        u64 slot;
    };
    const Case cases[] = {
        {13, 4, 16},     {12, 8, 16},  {20, 8, 24},    {1000, 16, 1024}, {1, 16, 16},  {9, 1, 12},
        {1024, 1, 1024}, {33, 4, 36},  {100, 32, 128}, {0, 4, 8},        {1025, 8, 0}, {8, 2048, 0},
        {600, 256, 768}, {10, 12, 12}, {100, 48, 144}, {1000, 0, 1024},
    };
    for (const Case& c : cases) {
        AllocResult slot = slots.allocate(c.size, c.alignment);
        EXPECT_EQ(slot.size, c.slot) << c.size << " at " << c.alignment;
        if (c.slot == 0) {
            EXPECT_EQ(slot.pointer, nullptr);
            continue;
        }
        ASSERT_NE(slot.pointer, nullptr);
        // Slabs start on 16 KB boundaries, so only power-of-two alignments carry to addresses.
        if ((c.alignment & (c.alignment - 1)) == 0) {
            EXPECT_EQ(address(slot.pointer) % (c.alignment ? c.alignment : 1), 0u);
        }
        EXPECT_EQ(slots.allocated_size(slot.pointer), c.slot);
        EXPECT_EQ(slots.deallocate(slot.pointer), c.slot);
    }
    EXPECT_EQ(slots.total_allocated(), 0u);
}

TEST(SlotAllocator, FirstSlotComesFromTheLastSlabOfOneBlock) {
    AlignedTestAllocator pages;
    SlotAllocator slots("slots", pages, true);
    EXPECT_EQ(slots.block_size(), block_bytes);
    EXPECT_EQ(pages.live_regions(), 0u); // the construction probe went back

    AllocResult slot = slots.allocate(40, 8);
    ASSERT_NE(slot.pointer, nullptr);
    EXPECT_EQ(slots.total_allocated(), block_bytes);
    EXPECT_EQ(pages.live_regions(), 1u);
    EXPECT_EQ(address(slot.pointer) % block_bytes, 3 * slab_bytes);

    // Freed slots come back last in, first out.
    AllocResult second = slots.allocate(40, 8);
    slots.deallocate(slot.pointer);
    EXPECT_EQ(slots.allocate(37, 4).pointer, slot.pointer);
    slots.deallocate(slot.pointer);
    slots.deallocate(second.pointer);
    EXPECT_EQ(slots.total_allocated(), 0u);
}

TEST(SlotAllocator, FullSlabTakesTheNextSlabAndAnEmptyBlockGoesBack) {
    AlignedTestAllocator pages;
    SlotAllocator slots(nullptr, pages, false);
    std::vector<void*> blocks;
    for (int i = 0; i < 16; ++i)
        blocks.push_back(slots.allocate(1024, 8).pointer);
    ASSERT_NE(blocks[15], nullptr);
    uintptr_t block = address(blocks[0]) - address(blocks[0]) % block_bytes;
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(address(blocks[i]) / slab_bytes, address(blocks[0]) / slab_bytes);
    EXPECT_EQ(address(blocks[15]) - address(blocks[15]) % block_bytes, block);
    EXPECT_NE(address(blocks[15]) / slab_bytes, address(blocks[0]) / slab_bytes);
    EXPECT_EQ(slots.slot_class(31).in_use, 16u);
    EXPECT_EQ(slots.slot_class(31).capacity, 30u);
    EXPECT_EQ(pages.allocations, 2u); // the probe and one block

    for (void* pointer : blocks)
        slots.deallocate(pointer);
    EXPECT_EQ(slots.total_allocated(), 0u);
    EXPECT_EQ(pages.live_regions(), 0u);
    EXPECT_EQ(slots.slot_class(31).capacity, 0u);
}

TEST(SlotAllocator, EmptySlabsServeOtherClassesBeforeANewBlock) {
    AlignedTestAllocator pages;
    SlotAllocator slots(nullptr, pages, false);
    void* keep = slots.allocate(8, 8).pointer;
    void* gone = slots.allocate(512, 8).pointer;
    slots.deallocate(gone);
    std::vector<void*> others;
    for (u32 size : {16u, 64u, 256u})
        others.push_back(slots.allocate(size, 8).pointer);
    EXPECT_EQ(slots.total_allocated(), block_bytes); // four slabs of one block
    others.push_back(slots.allocate(1024, 8).pointer);
    EXPECT_EQ(slots.total_allocated(), 2 * block_bytes);
    for (void* pointer : others)
        slots.deallocate(pointer);
    slots.deallocate(keep);
    EXPECT_EQ(pages.live_regions(), 0u);
}

TEST(SlotAllocator, BackingFailuresGiveNullAndLeaveNothingBehind) {
    AlignedTestAllocator pages;
    SlotAllocator slots(nullptr, pages, false);
    pages.fail = true;
    AllocResult refused = slots.allocate(64, 8);
    EXPECT_EQ(refused.pointer, nullptr);
    EXPECT_EQ(refused.size, 0u);
    EXPECT_EQ(slots.total_allocated(), 0u);
    pages.fail = false;
    AllocResult served = slots.allocate(64, 8);
    ASSERT_NE(served.pointer, nullptr);
    slots.deallocate(served.pointer);

    // A backing whose blocks are not block-aligned cannot hold slabs: refused, block given back.
    test::TestAllocator unaligned;
    SlotAllocator misplaced(nullptr, unaligned, false);
    AllocResult slot = misplaced.allocate(64, 8);
    if (slot.pointer)
        misplaced.deallocate(slot.pointer); // the heap happened to place it on a boundary
    else
        EXPECT_EQ(slot.size, 0u);
    EXPECT_EQ(unaligned.live_blocks, 0u);
}

TEST(SlotAllocator, DestructionGivesEveryHeldBlockBack) {
    AlignedTestAllocator pages;
    {
        SlotAllocator slots("slots", pages, true);
        for (int i = 0; i < 40; ++i)
            slots.allocate(8 + 24 * u64(i), 8);
        EXPECT_GE(pages.live_regions(), 2u);
        EXPECT_TRUE(slots.is_thread_safe());
        Array<Allocator*> backing(default_allocator());
        slots.backing_allocators(backing);
        ASSERT_EQ(backing.size(), 1u);
        EXPECT_EQ(backing[0], &pages);
    }
    EXPECT_EQ(pages.live_regions(), 0u);
}

TEST(SlotAllocator, OverThePageAllocator) {
    PageAllocator pages(nullptr, true);
    {
        SlotAllocator slots(nullptr, pages, true);
        EXPECT_EQ(slots.block_size(), block_bytes);
        std::vector<AllocResult> blocks;
        for (u64 size = 8; size <= 1024; size += 8)
            blocks.push_back(slots.allocate(size, 8));
        EXPECT_EQ(slots.total_allocated(), 8 * block_bytes); // 32 classes, four slabs a block
        EXPECT_EQ(pages.total_allocated(), slots.total_allocated());
        for (AllocResult block : blocks)
            EXPECT_EQ(slots.deallocate(block.pointer), block.size);
        EXPECT_EQ(pages.total_allocated(), 0u);
        slots.allocate(100, 4); // held at destruction
    }
    EXPECT_EQ(pages.total_allocated(), 0u);
}

// Built as the allocator set builds it: thread lists in front of the classes, and emptied blocks
// kept back from the backing up to a bound.
constexpr SlotCaching cached{true, 2};
constexpr u32 kilobyte_class = 31;

TEST(SlotAllocatorCaching, ListsTakeHalfTheirBoundAndGiveBackTheExcess) {
    AlignedTestAllocator pages;
    SlotAllocator slots("slots", pages, true, cached);
    const u32 bound = slots.cache_bound(kilobyte_class);
    ASSERT_GE(bound, 8u);
    std::vector<void*> held;
    held.push_back(slots.allocate(1024, 8).pointer);
    // The first allocation filled the thread's list with half a bound; those count as in use.
    EXPECT_EQ(slots.slot_class(kilobyte_class).in_use, bound / 2);
    for (u32 i = 1; i < 3 * bound; ++i)
        held.push_back(slots.allocate(1000, 8).pointer);
    for (void* pointer : held)
        ASSERT_NE(pointer, nullptr);
    for (void* pointer : held)
        EXPECT_EQ(slots.deallocate(pointer), 1024u);
    // What the list could not hold went back: it keeps at most its bound.
    EXPECT_LE(slots.slot_class(kilobyte_class).in_use, bound);
    EXPECT_GT(slots.slot_class(kilobyte_class).in_use, 0u);
}

// A slot freed by another thread joins that thread's list, which hands it out next; when the
// thread ends, its full list goes back to the class.
TEST(SlotAllocatorCaching, SlotFreedOnAnotherThreadServesThatThreadAndReturnsAtItsExit) {
    AlignedTestAllocator pages;
    SlotAllocator slots("slots", pages, true, cached);
    void* mine = slots.allocate(1024, 8).pointer;
    const u32 held_here = slots.slot_class(kilobyte_class).in_use;

    std::thread other([&slots, mine] {
        EXPECT_EQ(slots.deallocate(mine), 1024u);
        EXPECT_EQ(slots.allocate(1024, 8).pointer, mine);
        std::vector<void*> burst;
        for (u32 i = 0; i < 2 * slots.cache_bound(kilobyte_class); ++i)
            burst.push_back(slots.allocate(1024, 8).pointer);
        burst.push_back(mine);
        for (void* pointer : burst)
            slots.deallocate(pointer);
    });
    other.join();
    // The ended thread's list is back; what remains is this thread's list (the slot it still
    // counted as its own went to the other thread's).
    EXPECT_EQ(slots.slot_class(kilobyte_class).in_use, held_here - 1);
}

TEST(SlotAllocatorCaching, EmptiedBlocksAreKeptUpToTheBoundAndReused) {
    AlignedTestAllocator pages;
    SlotAllocator slots(nullptr, pages, false, cached); // no thread lists without locking
    constexpr u32 per_block = 4 * 15;
    std::vector<void*> held;
    for (u32 i = 0; i < 3 * per_block; ++i)
        held.push_back(slots.allocate(1024, 8).pointer);
    EXPECT_EQ(pages.live_regions(), 3u);
    for (void* pointer : held)
        slots.deallocate(pointer);
    EXPECT_EQ(slots.slot_class(kilobyte_class).in_use, 0u);
    EXPECT_EQ(pages.live_regions(), 2u);
    EXPECT_EQ(slots.total_allocated(), 2 * block_bytes);
    u64 page_allocations = pages.allocations;
    held.clear();
    for (u32 i = 0; i < 2 * per_block; ++i)
        held.push_back(slots.allocate(64, 8).pointer);
    EXPECT_EQ(pages.allocations, page_allocations); // the kept blocks served another class
    for (void* pointer : held)
        slots.deallocate(pointer);
}

// Destruction gives back every block: those that serve slots in threads' lists, kept empty ones,
// and those of slots still handed out. A thread that ends after the allocator is gone leaves it
// alone.
TEST(SlotAllocatorCaching, DestructionGivesBackCachedAndKeptBlocks) {
    AlignedTestAllocator pages;
    std::atomic<bool> destroyed = false, cached_there = false;
    std::thread late;
    {
        SlotAllocator slots("slots", pages, true, cached);
        late = std::thread([&] {
            for (u32 size = 8; size <= 1024; size *= 2)
                slots.deallocate(slots.allocate(size, 8).pointer);
            cached_there = true;
            cached_there.notify_one();
            destroyed.wait(false);
        });
        cached_there.wait(false);
        std::vector<void*> held;
        for (u32 i = 0; i < 3 * 60; ++i)
            held.push_back(slots.allocate(1024, 8).pointer);
        for (void* pointer : held)
            slots.deallocate(pointer);
        slots.allocate(100, 8); // still handed out
        EXPECT_GE(pages.live_regions(), 3u);
    }
    EXPECT_EQ(pages.live_regions(), 0u);
    destroyed = true;
    destroyed.notify_one();
    late.join();
    EXPECT_EQ(pages.live_regions(), 0u);
}

} // namespace
} // namespace korvalin
