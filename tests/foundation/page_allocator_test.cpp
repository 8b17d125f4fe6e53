/*
 * Checks that PageAllocator hands out whole 65536-byte pages and that the size it returns, the
 * size it looks up, the size it frees and its running total all agree. Requests it cannot meet,
 * and pointers that are not the start of a live region, yield null or 0 and leave the total alone.
 * The constructor's flag decides whether it is thread-safe, which one test exercises with four
 * threads. SystemAllocator gets a shorter check of the same bookkeeping, counted in usable bytes
 * instead of pages.
 */
#include "foundation/memory/page_allocator.h"
#include "foundation/memory/system_allocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace korvalin {
namespace {

TEST(PageAllocator, RoundsToWholeAlignedPages) {
    PageAllocator pages("test_pages", true);
    EXPECT_EQ(pages.page_size(), 65536u);
    EXPECT_TRUE(pages.is_thread_safe());
    EXPECT_FALSE(PageAllocator("unlocked_pages", false).is_thread_safe());

    struct Case {
        u64 size;
        u32 alignment;
        u64 rounded;
    };
    // Sizes round up to the next page: 65537 needs a second page, and 200000 needs a fourth, since
    // three pages hold only 196608 bytes. The largest alignment asked for equals the page size, so
    // page-aligned blocks satisfy every case.
    for (Case c : {Case{1, 16, 65536}, Case{65535, 4, 65536}, Case{65536, 8, 65536},
                   Case{65537, 16, 131072}, Case{200000, 65536, 262144}}) {
        SCOPED_TRACE(c.size);
        AllocResult block = pages.allocate(c.size, c.alignment);
        ASSERT_NE(block.pointer, nullptr);
        EXPECT_EQ(uintptr_t(block.pointer) % 65536, 0u);
        EXPECT_EQ(block.size, c.rounded);
        EXPECT_EQ(pages.allocated_size(block.pointer), c.rounded);
        EXPECT_EQ(pages.total_allocated(), c.rounded);
        std::memset(block.pointer, 0xab, c.rounded); // the whole rounded region is usable
        EXPECT_EQ(pages.deallocate(block.pointer), c.rounded);
        EXPECT_EQ(pages.total_allocated(), 0u);
    }
}

TEST(PageAllocator, TotalsFollowLiveRegions) {
    PageAllocator pages("test_pages", true);
    AllocResult a = pages.allocate(100, 4);
    AllocResult b = pages.allocate(70000, 4);
    ASSERT_TRUE(a.pointer && b.pointer);
    // 100 bytes cost one page and 70000 bytes cost two.
    EXPECT_EQ(pages.total_allocated(), 65536u + 131072u);
    EXPECT_EQ(pages.deallocate(a.pointer), 65536u);
    EXPECT_EQ(pages.total_allocated(), 131072u);
    EXPECT_EQ(pages.deallocate(b.pointer), 131072u);
    EXPECT_EQ(pages.total_allocated(), 0u);
}

TEST(PageAllocator, FailuresChangeNothing) {
    PageAllocator pages("test_pages", true);
    // One region stays live throughout, so an unchanged total means 65536 and a wrong subtraction
    // would show.
    AllocResult kept = pages.allocate(1, 4);
    ASSERT_NE(kept.pointer, nullptr);

    // Rounding ~0 up to a page would overflow 64 bits and wrap to 0, so it must not pass as a
    // small request. 1 << 62 rounds without overflow but is more than can be mapped.
    for (u64 size : {u64(0), ~u64(0), u64(1) << 62}) {
        AllocResult block = pages.allocate(size, 4);
        EXPECT_EQ(block.pointer, nullptr) << size;
        EXPECT_EQ(block.size, 0u);
    }
    int on_stack = 0;
    EXPECT_EQ(pages.deallocate(nullptr), 0u);
    EXPECT_EQ(pages.deallocate(&on_stack), 0u);
    // This address lies inside the live region but is not its start, so nothing is freed.
    EXPECT_EQ(pages.deallocate(static_cast<char*>(kept.pointer) + 4096), 0u);
    EXPECT_EQ(pages.allocated_size(&on_stack), 0u);
    EXPECT_EQ(pages.total_allocated(), 65536u);

    EXPECT_EQ(pages.deallocate(kept.pointer), 65536u);
    EXPECT_EQ(pages.deallocate(kept.pointer), 0u); // a second release finds nothing
    EXPECT_EQ(pages.total_allocated(), 0u);
}

// Built with locking, the total stays exact while threads allocate and give back at once, and a
// report may read it meanwhile (ThreadSanitizer checks the reading).
TEST(PageAllocator, LockedTotalsHoldAcrossThreads) {
    PageAllocator pages("test_pages", true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&pages] {
            for (int round = 0; round < 100; ++round) {
                // Sizes cycle through one, two and three pages, so an addition lost between
                // threads is unlikely to be hidden by an equal subtraction.
                AllocResult block = pages.allocate(u64(1 + round % 3) * 65536, 16);
                if (block.pointer)
                    pages.deallocate(block.pointer);
            }
        });
    }
    AllocResult held = pages.allocate(1, 16);
    // Each change is a whole number of pages, so a reading at any moment must be a multiple of
    // 65536, whatever the threads are doing.
    for (int read = 0; read < 1000; ++read)
        EXPECT_EQ(pages.total_allocated() % 65536, 0u);
    for (std::thread& thread : threads)
        thread.join();
    // Exact only after the joins, when the block held by this thread is the sole one left.
    EXPECT_EQ(pages.total_allocated(), held.size);
    pages.deallocate(held.pointer);
}

TEST(SystemAllocator, CountsUsableBytes) {
    SystemAllocator heap("test_heap");
    EXPECT_EQ(heap.deallocate(nullptr), 0u);
    AllocResult block = heap.allocate(100, 16);
    ASSERT_NE(block.pointer, nullptr);
    // The heap may give more than was asked, so the later checks compare with block.size and not
    // with 100.
    EXPECT_GE(block.size, 100u);
    EXPECT_EQ(uintptr_t(block.pointer) % 16, 0u);
    EXPECT_EQ(heap.allocated_size(block.pointer), block.size);
    EXPECT_EQ(heap.total_allocated(), block.size);
    EXPECT_EQ(heap.deallocate(block.pointer), block.size);
    EXPECT_EQ(heap.total_allocated(), 0u);
}

} // namespace
} // namespace korvalin
