#include "foundation/containers/array.h"
#include "foundation/memory/heap_allocator.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/page_allocator.h"
#include "tests/foundation/pointer_address.h"
#include "tests/support/aligned_test_allocator.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <thread>
#include <vector>

namespace korvalin {
namespace {

using test::address;
using test::AlignedTestAllocator;
using Placement = AlignedTestAllocator::Placement;

constexpr u64 region_bytes = 0x200000;

TEST(HeapAllocator, NewHeapHoldsItsFirstRegion) {
    AlignedTestAllocator pages;
    HeapAllocator heap("heap", pages, region_bytes, true);
    EXPECT_EQ(heap.total_allocated(), 2097152u);
    EXPECT_EQ(heap.region_count(), 1);
    EXPECT_EQ(pages.live_regions(), 1u);
    EXPECT_TRUE(heap.is_thread_safe());
    Array<Allocator*> backing(default_allocator());
    heap.backing_allocators(backing);
    ASSERT_EQ(backing.size(), 1u);
    EXPECT_EQ(backing[0], &pages);
}

TEST(HeapAllocator, UsableSizesAndAlignments) {
    AlignedTestAllocator pages;
    HeapAllocator heap(nullptr, pages, region_bytes, false);
    struct Case {
        u64 size;
        u32 alignment;
        u64 usable; // 0: at least the size
        u64 aligned_to;
    };
    const Case cases[] = {
        {1, 8, 24, 8},        {0, 8, 24, 8},         {1000, 4, 1000, 8}, {24, 8, 24, 8},
        {25, 8, 32, 8},       {240, 8, 240, 8},      {241, 8, 248, 8},   {100, 64, 0, 64},
        {10, 16, 0, 32},      {1000, 4096, 0, 4096}, {50, 48, 0, 64},    {50, 12, 0, 32},
        {70000, 256, 0, 256},
    };
    for (const Case& c : cases) {
        AllocResult block = heap.allocate(c.size, c.alignment);
        ASSERT_NE(block.pointer, nullptr) << c.size << " at " << c.alignment;
        if (c.usable)
            EXPECT_EQ(block.size, c.usable) << c.size;
        else
            EXPECT_GE(block.size, c.size);
        EXPECT_EQ(address(block.pointer) % c.aligned_to, 0u) << c.size << " at " << c.alignment;
        EXPECT_TRUE(heap.contains(block.pointer));
        EXPECT_EQ(heap.allocated_size(block.pointer), block.size);
        EXPECT_EQ(heap.deallocate(block.pointer), block.size);
    }
    EXPECT_EQ(heap.deallocate(nullptr), 0u);
    EXPECT_EQ(heap.allocated_size(nullptr), 0u);
    EXPECT_EQ(heap.region_count(), 1);
}

TEST(HeapAllocator, FreedChunksAreReusedBestFitFirst) {
    AlignedTestAllocator pages;
    HeapAllocator heap(nullptr, pages, region_bytes, false);
    std::vector<void*> blocks;
    for (u64 size : {1000, 16, 2000, 16, 3000, 16, 100, 16, 100, 16})
        blocks.push_back(heap.allocate(size, 8).pointer);
    for (int i : {0, 2, 4, 6})
        heap.deallocate(blocks[i]);
    EXPECT_EQ(heap.allocate(100, 8).pointer, blocks[6]); // exact small bin
    EXPECT_EQ(heap.allocate(1900, 8).pointer, blocks[2]);
    EXPECT_EQ(heap.allocate(900, 8).pointer, blocks[0]);
    EXPECT_EQ(heap.allocate(2500, 8).pointer, blocks[4]);
}

TEST(HeapAllocator, LargeRequestTheTopCannotServeTakesARegionOfItsOwn) {
    AlignedTestAllocator pages;
    HeapAllocator heap(nullptr, pages, region_bytes, true);
    // A fresh heap serves 300 KB from its first region; once that is nearly full it cannot.
    void* filler = heap.allocate(1900 * 1024, 8).pointer;
    ASSERT_NE(filler, nullptr);
    EXPECT_EQ(heap.region_count(), 1);
    AllocResult block = heap.allocate(300 * 1024, 8);
    ASSERT_NE(block.pointer, nullptr);
    EXPECT_EQ(block.size, region_bytes - 48); // region less the header and the end fence
    EXPECT_EQ(heap.region_count(), 2);
    EXPECT_EQ(heap.total_allocated(), 2 * region_bytes);
    EXPECT_TRUE(heap.contains(block.pointer));
    EXPECT_TRUE(heap.contains(static_cast<u8*>(block.pointer) + block.size - 1));

    AllocResult stranger = pages.allocate(region_bytes, 4);
    EXPECT_FALSE(heap.contains(stranger.pointer));
    pages.deallocate(stranger.pointer);

    EXPECT_EQ(heap.deallocate(block.pointer), region_bytes - 48);
    EXPECT_EQ(heap.region_count(), 1);
    EXPECT_EQ(heap.total_allocated(), region_bytes);
    EXPECT_EQ(pages.live_regions(), 1u);
    heap.deallocate(filler);
}

// Scattered regions become segments of their own; touching regions are joined to the segment
// after or before them, and trimming then gives whole regions back.
class HeapGrowth : public testing::TestWithParam<Placement> {};

TEST_P(HeapGrowth, GrowsByRegionsAndGivesThemBack) {
    AlignedTestAllocator pages(GetParam());
    HeapAllocator heap(nullptr, pages, region_bytes, true);
    std::vector<void*> blocks;
    for (int i = 0; i < 60; ++i) {
        AllocResult block = heap.allocate(100 * 1024 + 24 * u64(i), 8);
        ASSERT_NE(block.pointer, nullptr);
        std::memset(block.pointer, i, block.size);
        blocks.push_back(block.pointer);
    }
    EXPECT_GE(heap.region_count(), 3);
    EXPECT_EQ(heap.total_allocated(), pages.total_allocated());
    u64 peak = heap.total_allocated();
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_TRUE(heap.contains(blocks[i]));
        EXPECT_EQ(static_cast<u8*>(blocks[i])[100 * 1024 - 1], u8(i));
    }
    // Every other block first, so that chunks coalesce on both sides when the rest go.
    for (size_t i = 0; i < blocks.size(); i += 2)
        heap.deallocate(blocks[i]);
    for (size_t i = 1; i < blocks.size(); i += 2)
        heap.deallocate(blocks[i]);
    EXPECT_EQ(heap.total_allocated(), pages.total_allocated());
    if (GetParam() != Placement::scattered) {
        EXPECT_LT(heap.total_allocated(), peak);
    }

    // What is left free serves the same load again without asking for more.
    for (int i = 0; i < 10; ++i)
        blocks[i] = heap.allocate(100 * 1024, 8).pointer;
    for (int i = 0; i < 10; ++i)
        heap.deallocate(blocks[i]);
}

INSTANTIATE_TEST_SUITE_P(Placements, HeapGrowth,
                         testing::Values(Placement::scattered, Placement::ascending,
                                         Placement::descending),
                         [](const auto& info) {
                             return AlignedTestAllocator::placement_name(info.param);
                         });

TEST(HeapAllocator, TrimNeverGivesBackPartOfARegion) {
    AlignedTestAllocator pages(Placement::ascending);
    HeapAllocator heap(nullptr, pages, region_bytes, false);
    // Ten blocks fill the first region; the eleventh starts a segment in a region of its own.
    std::vector<void*> blocks;
    for (int i = 0; i < 11; ++i)
        blocks.push_back(heap.allocate(200 * 1024, 8).pointer);
    ASSERT_EQ(heap.region_count(), 2);
    // With no region of its own to be had, 3 MB comes from a 4 MB region joined to the segment.
    pages.fail_next = 1;
    void* big = heap.allocate(3 * 1024 * 1024, 8).pointer;
    ASSERT_NE(big, nullptr);
    ASSERT_EQ(heap.region_count(), 3);
    ASSERT_EQ(heap.total_allocated(), 4 * region_bytes);
    // The top is now over 2 MB but under 4 MB: trimming would cut the 4 MB region in half.
    heap.deallocate(heap.allocate(50000, 8).pointer);
    EXPECT_EQ(pages.deallocations, 0u);
    EXPECT_EQ(heap.region_count(), 3);
    EXPECT_EQ(heap.total_allocated(), pages.total_allocated());
    heap.deallocate(big);
    for (void* block : blocks)
        heap.deallocate(block);
}

TEST(HeapAllocator, DestructionGivesBackSegmentsAndUnfreedBlocks) {
    AlignedTestAllocator pages;
    {
        HeapAllocator heap("heap", pages, region_bytes, true);
        for (int i = 0; i < 30; ++i)
            heap.allocate(150 * 1024, 8);
        heap.allocate(1900 * 1024, 16);
        heap.allocate(600 * 1024, 16);
        EXPECT_GE(pages.live_regions(), 4u); // three segments and a region of the 1900 KB block
    }
    EXPECT_EQ(pages.live_regions(), 0u);
}

TEST(HeapAllocator, BackingFailuresGiveNull) {
    AlignedTestAllocator pages;
    {
        HeapAllocator heap(nullptr, pages, region_bytes, false);
        pages.fail = true;
        std::vector<void*> blocks;
        while (void* block = heap.allocate(100 * 1024, 8).pointer)
            blocks.push_back(block);
        EXPECT_EQ(blocks.size(), 20u); // what the first region holds
        AllocResult direct = heap.allocate(300 * 1024, 8);
        EXPECT_EQ(direct.pointer, nullptr);
        EXPECT_EQ(direct.size, 0u);
        EXPECT_EQ(heap.region_count(), 1);
        pages.fail = false;
        EXPECT_NE(heap.allocate(100 * 1024, 8).pointer, nullptr);
        EXPECT_EQ(heap.region_count(), 2);
    }
    {
        pages.fail = true;
        HeapAllocator refused(nullptr, pages, region_bytes, false);
        pages.fail = false;
        AllocResult block = refused.allocate(16, 8);
        EXPECT_EQ(block.pointer, nullptr);
        EXPECT_EQ(block.size, 0u);
        EXPECT_EQ(refused.total_allocated(), 0u);
        EXPECT_EQ(pages.live_regions(), 0u);
    }
    HeapAllocator too_small(nullptr, pages, 1008, false);
    EXPECT_EQ(too_small.allocate(16, 8).pointer, nullptr);
    EXPECT_EQ(pages.live_regions(), 0u);
}

// Hands out 2 MB steps of one reserved span and commits only the pages touched, so that the
// region table can be filled without committing gigabytes.
class LazyPages final : public Allocator {
public:
    LazyPages() : Allocator(nullptr) {
        span_ = static_cast<u8*>(mmap(nullptr, span_bytes, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    }
    ~LazyPages() override { munmap(span_, span_bytes); }
    AllocResult allocate(u64 size, u32) override {
        if (size != region_bytes || used_ == span_bytes)
            return {};
        u8* region = span_ + used_;
        used_ += region_bytes;
        ++live;
        return {region, size};
    }
    u64 deallocate(void* pointer) override {
        if (!pointer)
            return 0;
        --live;
        madvise(pointer, region_bytes, MADV_DONTNEED);
        return region_bytes;
    }
    u64 allocated_size(void*) override { return region_bytes; }
    bool is_thread_safe() const override { return false; }

    static constexpr u64 span_bytes = 2100 * region_bytes;
    u8* span_;
    u64 used_ = 0;
    i64 live = 0;
};

TEST(HeapAllocator, FullRegionTableRefusesRequestsThatNeedARegion) {
    LazyPages pages;
    ASSERT_NE(pages.span_, MAP_FAILED);
    HeapAllocator heap(nullptr, pages, region_bytes, false);
    std::vector<void*> blocks;
    while (void* block = heap.allocate(256 * 1024, 8).pointer)
        blocks.push_back(block);
    // Seven come out of the first region; every later one has a region of its own.
    EXPECT_EQ(blocks.size(), size_t(7 + HeapAllocator::max_regions - 1));
    EXPECT_EQ(heap.region_count(), HeapAllocator::max_regions);
    EXPECT_EQ(pages.live, HeapAllocator::max_regions);
    EXPECT_TRUE(heap.contains(blocks.back()));
    EXPECT_NE(heap.allocate(1000, 8).pointer, nullptr); // the first region still serves

    heap.deallocate(blocks.back());
    blocks.back() = heap.allocate(256 * 1024, 8).pointer;
    EXPECT_NE(blocks.back(), nullptr);
    for (void* block : blocks)
        heap.deallocate(block);
    EXPECT_EQ(heap.region_count(), 1);
    EXPECT_EQ(pages.live, 1);
}

TEST(HeapAllocator, OverThePageAllocator) {
    PageAllocator pages(nullptr, true);
    {
        HeapAllocator heap("heap", pages, region_bytes, true);
        EXPECT_EQ(pages.total_allocated(), region_bytes);
        void* filler = heap.allocate(1900 * 1024, 8).pointer;
        AllocResult own = heap.allocate(300 * 1024, 8);
        ASSERT_NE(own.pointer, nullptr);
        EXPECT_EQ(pages.total_allocated(), 2 * region_bytes);
        EXPECT_EQ(heap.deallocate(own.pointer), region_bytes - 48);
        EXPECT_EQ(pages.total_allocated(), region_bytes);
        heap.deallocate(filler);
        for (int i = 0; i < 40; ++i)
            heap.allocate(150 * 1024, 16);
        EXPECT_EQ(heap.total_allocated(), pages.total_allocated());
        EXPECT_GT(heap.region_count(), 2);
    }
    EXPECT_EQ(pages.total_allocated(), 0u);
}

TEST(HeapAllocator, BootstrapHeapLivesInItsBufferAlone) {
    alignas(16) static u8 buffer[98192];
    HeapAllocator heap(buffer, sizeof buffer, true);
    EXPECT_EQ(heap.name(), nullptr);
    EXPECT_EQ(heap.total_allocated(), 98192u);
    Array<Allocator*> backing(default_allocator());
    heap.backing_allocators(backing);
    EXPECT_EQ(backing.size(), 0u);

    EXPECT_EQ(heap.allocate(300 * 1024, 8).pointer, nullptr);
    AllocResult whole = heap.allocate(97000, 8);
    ASSERT_NE(whole.pointer, nullptr);
    EXPECT_TRUE(heap.contains(whole.pointer));
    EXPECT_EQ(heap.allocate(1000, 8).pointer, nullptr); // full, and nowhere to grow
    heap.deallocate(whole.pointer);

    std::vector<void*> objects;
    while (void* object = heap.allocate(200, 8).pointer)
        objects.push_back(object);
    EXPECT_EQ(objects.size(), 97184u / 208);
    for (void* object : objects)
        heap.deallocate(object);
    EXPECT_EQ(heap.region_count(), 1);
}

TEST(RegionHeap, CreationNeedsRoomForItsStateAndATop) {
    alignas(16) static u8 buffer[2048];
    auto no_region = [](u64, void*) { return RegionHeap::region_failure(); };
    auto no_release = [](void*, u64, void*) { return -1; };
    EXPECT_EQ(RegionHeap::create(buffer, 1008, no_region, no_release, nullptr), nullptr);
    RegionHeap* heap = RegionHeap::create(buffer, 1016, no_region, no_release, nullptr);
    ASSERT_NE(heap, nullptr);
    EXPECT_TRUE(heap->verify());
    EXPECT_EQ(heap->allocate(0), nullptr); // an empty top serves nothing
    heap->destroy();
}

// A freed block of 1 to 64 KB waits in its thread's list and serves a later request of its size
// class whole: the caller is told the block's own usable size.
TEST(HeapAllocatorCaching, FreedBlocksServeTheirSizeClassWithTheirOwnSize) {
    AlignedTestAllocator pages;
    HeapAllocator heap("heap", pages, region_bytes, true, HeapCaching{true});
    // Made the size of its class (3072), so that, freed, it serves the requests of that class.
    AllocResult first = heap.allocate(3000, 8);
    ASSERT_EQ(first.size, 3072u);
    EXPECT_EQ(heap.deallocate(first.pointer), 3072u);
    AllocResult again = heap.allocate(2600, 8); // class 3072: above 2560, at most 3072
    EXPECT_EQ(again.pointer, first.pointer);
    EXPECT_EQ(again.size, 3072u);
    EXPECT_EQ(heap.allocated_size(again.pointer), 3072u);
    EXPECT_TRUE(heap.contains(again.pointer));
    heap.deallocate(again.pointer);

    AllocResult larger_class = heap.allocate(3100, 8); // class 3072: the cached block is short
    EXPECT_NE(larger_class.pointer, first.pointer);
    heap.deallocate(larger_class.pointer);
    AllocResult aligned = heap.allocate(2048, 4096); // only a block on that boundary will do
    EXPECT_EQ(address(aligned.pointer) % 4096, 0u);
    heap.deallocate(aligned.pointer);
}

// A thread's blocks go back to the heap when it ends: the next request, from a thread whose list
// is empty, finds the space they left.
TEST(HeapAllocatorCaching, AThreadsBlocksReturnWhenItEnds) {
    AlignedTestAllocator pages;
    HeapAllocator heap("heap", pages, region_bytes, true, HeapCaching{true});
    void* block = nullptr;
    std::thread thread([&heap, &block] {
        block = heap.allocate(5000, 8).pointer;
        heap.deallocate(block);
    });
    thread.join();
    EXPECT_EQ(heap.allocate(20000, 8).pointer, block);
}

TEST(HeapAllocatorCaching, DestructionGivesBackRegionsOfCachedBlocks) {
    AlignedTestAllocator pages;
    {
        HeapAllocator heap("heap", pages, region_bytes, true, HeapCaching{true});
        std::vector<void*> blocks;
        for (u64 size = 1024; size <= 65536; size += 1024)
            blocks.push_back(heap.allocate(size, 8).pointer);
        for (void* block : blocks)
            heap.deallocate(block);
        EXPECT_GE(pages.live_regions(), 1u);
    }
    EXPECT_EQ(pages.live_regions(), 0u);
}

// contains answers without the heap's lock while other threads add and give back regions: a
// block handed out is always found, a slot of another allocator never.
TEST(HeapAllocator, ContainsHoldsWhileRegionsComeAndGo) {
    PageAllocator pages(nullptr, true);
    HeapAllocator heap("heap", pages, region_bytes, true);
    AllocResult kept = heap.allocate(100, 8);
    AllocResult stranger = pages.allocate(65536, 8);
    std::atomic<bool> stop = false;
    std::thread churn([&] {
        while (!stop) {
            void* direct = heap.allocate(300 * 1024, 8).pointer; // a region of its own
            heap.deallocate(direct);
        }
    });
    for (int i = 0; i < 20000; ++i) {
        ASSERT_TRUE(heap.contains(kept.pointer));
        ASSERT_FALSE(heap.contains(stranger.pointer));
    }
    stop = true;
    churn.join();
    heap.deallocate(kept.pointer);
    pages.deallocate(stranger.pointer);
}

TEST(HeapAllocatorDeathTest, FreeingTwiceEndsTheProcess) {
    AlignedTestAllocator pages;
    HeapAllocator heap(nullptr, pages, region_bytes, false);
    void* block = heap.allocate(64, 8).pointer;
    heap.allocate(64, 8);
    heap.deallocate(block);
    EXPECT_DEATH(heap.deallocate(block), "");
}

} // namespace
} // namespace korvalin
