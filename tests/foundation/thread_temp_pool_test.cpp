#include "foundation/containers/array.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/page_allocator.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/memory/thread_temp_pool.h"
#include "tests/foundation/pointer_address.h"
#include "tests/support/test_allocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>
#include <thread>

namespace korvalin {
namespace {

using test::address;
using test::TestAllocator;

// A private pool over the C heap, as a subsystem would build one, with 4 KB chunks and one spare.
struct PoolFixture : testing::Test {
    TestAllocator backing;
    ThreadTempPool pool{backing, 4096, 1};
};

using ScopedTempAllocatorTest = PoolFixture;
using ThreadTempPoolTest = PoolFixture;

TEST_F(ScopedTempAllocatorTest, InlineBufferServesFirstThenSpillsUnderAMark) {
    {
        ScopedTempAllocator temp(&pool);
        AllocResult a = temp.allocate(100, 4);
        AllocResult b = temp.allocate(156, 4);
        EXPECT_EQ(address(b.pointer), address(a.pointer) + 100);
        EXPECT_EQ(a.size, 0u);
        EXPECT_EQ(temp.mark(), no_temp_mark);
        EXPECT_EQ(backing.allocations, 0u);
        AllocResult spilled = temp.allocate(1, 1);
        ASSERT_NE(spilled.pointer, nullptr);
        EXPECT_EQ(spilled.size, 0u);
        EXPECT_EQ(temp.mark(), 0);
        EXPECT_EQ(pool.open_marks().size(), 1u);
        EXPECT_EQ(backing.allocations, 1u);
    }
    EXPECT_EQ(pool.open_marks().size(), 0u);
    EXPECT_EQ(pool.chunks().size(), 0u);
    EXPECT_EQ(pool.spare_chunks().size(), 1u);
}

TEST_F(ScopedTempAllocatorTest, BufferBoundariesAndTheLeastAlignment) {
    struct Case {
        u32 first_size;
        u32 alignment;
        u32 second_size;
        bool second_inline;
    };
    // After a block of first_size, does second_size still fit the 256-byte buffer?
    const Case cases[] = {
        {0, 4, 256, true},  {0, 4, 257, false}, {1, 1, 252, true},
        {1, 1, 253, false}, {1, 16, 240, true}, {1, 16, 241, false},
    };
    for (const Case& c : cases) {
        ScopedTempAllocator temp(&pool);
        u8* first = static_cast<u8*>(temp.allocate(c.first_size, 1).pointer);
        u8* second = static_cast<u8*>(temp.allocate(c.second_size, c.alignment).pointer);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(address(second) % (c.alignment < 4 ? 4 : c.alignment), 0u);
        EXPECT_EQ(temp.mark() == no_temp_mark, c.second_inline)
            << c.first_size << " then " << c.second_size << " at " << c.alignment;
        if (c.second_inline && c.first_size) {
            EXPECT_EQ(second - first, c.alignment < 4 ? 4 : 16);
        }
    }

    ScopedTempAllocator2048 large(&pool);
    EXPECT_NE(large.allocate(2048, 4).pointer, nullptr);
    EXPECT_EQ(large.mark(), no_temp_mark);
    EXPECT_NE(large.allocate(1, 4).pointer, nullptr);
    EXPECT_NE(large.mark(), no_temp_mark);
}

TEST_F(ScopedTempAllocatorTest, FreesAreIgnoredUntilTheScopeEnds) {
    ScopedTempAllocator temp(&pool);
    u8* small = static_cast<u8*>(temp.allocate(64, 8).pointer);
    u8* spilled = static_cast<u8*>(temp.allocate(1000, 8).pointer);
    std::memset(small, 0x11, 64);
    std::memset(spilled, 0x22, 1000);
    EXPECT_EQ(temp.deallocate(small), 0u);
    EXPECT_EQ(temp.deallocate(spilled), 0u);
    EXPECT_EQ(temp.allocated_size(spilled), 0u);
    EXPECT_EQ(temp.total_allocated(), 0u);
    EXPECT_FALSE(temp.is_thread_safe());
    EXPECT_NE(temp.allocate(1000, 8).pointer, spilled); // nothing was taken back
    EXPECT_EQ(small[63], 0x11);
    EXPECT_EQ(spilled[999], 0x22);

    Array<Allocator*> below(default_allocator());
    temp.backing_allocators(below);
    ASSERT_EQ(below.size(), 1u);
    EXPECT_EQ(below[0], &backing);
}

TEST_F(ScopedTempAllocatorTest, NestedScopesReleaseOnlyTheirOwnChunks) {
    ScopedTempAllocator outer(&pool);
    u8* kept = static_cast<u8*>(outer.allocate(3000, 8).pointer);
    std::memset(kept, 0x33, 3000);
    {
        ScopedTempAllocator inner(&pool);
        u8* own = static_cast<u8*>(inner.allocate(4000, 8).pointer); // does not fit the first chunk
        std::memset(own, 0x44, 4000);
        EXPECT_EQ(pool.chunks().size(), 2u);
    }
    EXPECT_EQ(pool.chunks().size(), 1u);
    EXPECT_EQ(pool.spare_chunks().size(), 1u);
    EXPECT_EQ(kept[0], 0x33);
    EXPECT_EQ(kept[2999], 0x33);
    // The outer scope goes on in its own chunk; the spare serves what does not fit there.
    EXPECT_NE(outer.allocate(2000, 8).pointer, nullptr);
    EXPECT_EQ(pool.spare_chunks().size(), 0u);
    EXPECT_EQ(backing.allocations, 2u);
}

TEST_F(ScopedTempAllocatorTest, ScopesInALoopReuseTheSpareChunk) {
    for (int i = 0; i < 20; ++i) {
        ScopedTempAllocator temp(&pool);
        ASSERT_NE(temp.allocate(3000, 8).pointer, nullptr);
    }
    EXPECT_EQ(backing.allocations, 1u);
    EXPECT_EQ(backing.live_blocks, 1u);
}

TEST_F(ScopedTempAllocatorTest, ARefusedChunkGivesNull) {
    backing.fail = true;
    ScopedTempAllocator temp(&pool);
    AllocResult refused = temp.allocate(1000, 8);
    EXPECT_EQ(refused.pointer, nullptr);
    EXPECT_EQ(refused.size, 0u);
    EXPECT_EQ(pool.chunks().size(), 0u);
    EXPECT_NE(temp.allocate(16, 8).pointer, nullptr); // the buffer still serves

    ScopedTempAllocator without_pool(nullptr);
    EXPECT_NE(without_pool.allocate(16, 8).pointer, nullptr);
    EXPECT_EQ(without_pool.allocate(1000, 8).pointer, nullptr);
}

TEST_F(ThreadTempPoolTest, MarksReleasedOutOfOrder) {
    // Two marks in one chunk: the chunk stays while either is open.
    i32 first = pool.open_mark();
    i32 second = pool.open_mark();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    pool.allocate(first, 100, 8);
    pool.allocate(second, 100, 8);
    pool.release_mark(first);
    EXPECT_EQ(pool.chunks().size(), 1u);
    pool.release_mark(second);
    EXPECT_EQ(pool.chunks().size(), 0u);
    EXPECT_EQ(pool.spare_chunks().size(), 1u);

    // A chunk only an older mark uses waits below a newer mark's chunk until that one goes; of
    // the two then released, one is kept as the spare and the other goes back.
    i32 older = pool.open_mark();
    pool.allocate(older, 3000, 8);
    i32 newer = pool.open_mark();
    pool.allocate(newer, 3000, 8);
    EXPECT_EQ(pool.chunks().size(), 2u);
    EXPECT_EQ(backing.live_blocks, 2u);
    pool.release_mark(older);
    EXPECT_EQ(pool.chunks().size(), 2u);
    pool.release_mark(newer);
    EXPECT_EQ(pool.chunks().size(), 0u);
    EXPECT_EQ(pool.spare_chunks().size(), 1u);
    EXPECT_EQ(backing.live_blocks, 1u);
}

// Frames whose phases ask for chunks of different sizes in different orders: once the spares
// hold a chunk for each need, a frame takes nothing from the backing, whichever need comes first;
// and a chunk larger than every spare, released into full spares, is kept in the smallest's place.
TEST(ThreadTempPool, WarmFramesTakeNoChunkAnew) {
    TestAllocator backing;
    ThreadTempPool pool{backing, 4096, 2};
    auto nested = [&pool](u64 first, u64 second) {
        i32 outer = pool.open_mark();
        pool.allocate(outer, first, 8);
        i32 inner = pool.open_mark();
        pool.allocate(inner, second, 8);
        pool.release_mark(inner);
        pool.release_mark(outer);
    };
    nested(3000, 20000);
    EXPECT_EQ(backing.allocations, 2u);
    nested(3000, 20000);
    nested(20000, 3000); // the large need first: served by the larger spare, not a new chunk
    EXPECT_EQ(backing.allocations, 2u);

    auto single = [&pool](u64 size) {
        i32 mark = pool.open_mark();
        pool.allocate(mark, size, 8);
        pool.release_mark(mark);
    };
    single(50000);
    EXPECT_EQ(backing.allocations, 3u);
    single(50000);
    EXPECT_EQ(backing.allocations, 3u);
    ASSERT_EQ(pool.spare_chunks().size(), 2u);
    EXPECT_EQ(backing.live_blocks, 2u);
}

TEST_F(ThreadTempPoolTest, SerialsWrapPastMinusOne) {
    EXPECT_TRUE(temp_mark_is_later(1, 0));
    EXPECT_FALSE(temp_mark_is_later(0, 0));
    EXPECT_FALSE(temp_mark_is_later(0, 1));
    EXPECT_TRUE(temp_mark_is_later(0x40000000, 0));
    EXPECT_FALSE(temp_mark_is_later(0x40000001, 0));

    pool.set_next_mark(i32(0xFFFFFFFEu));
    i32 last = pool.open_mark();
    i32 wrapped = pool.open_mark();
    EXPECT_EQ(u32(last), 0xFFFFFFFEu);
    EXPECT_EQ(wrapped, 0);
    EXPECT_TRUE(temp_mark_is_later(wrapped, last));
    pool.allocate(last, 100, 8);
    pool.allocate(wrapped, 100, 8);
    EXPECT_EQ(pool.chunks()[0].first_mark, last);
    EXPECT_EQ(pool.chunks()[0].last_mark, wrapped);
    pool.release_mark(wrapped);
    EXPECT_EQ(pool.chunks().size(), 1u);
    pool.release_mark(last);
    EXPECT_EQ(pool.chunks().size(), 0u);
}

TEST(ThreadTempPool, EachThreadHasItsOwnPoolOverPages) {
    ThreadTempPool* mine = thread_temp_pool();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(thread_temp_pool(), mine);
    EXPECT_EQ(&mine->backing(), memory_globals.page_allocator);
    ThreadTempPool* theirs = nullptr;
    std::thread([&theirs] {
        theirs = thread_temp_pool();
        ScopedTempAllocator temp(theirs);
        temp.allocate(100000, 16);
    }).join();
    EXPECT_NE(theirs, nullptr);
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(theirs->spare_chunks().size(), 1u);
    EXPECT_EQ(theirs->spare_chunks()[0].size, 131072u); // whole pages, as granted
}

#if defined(__SANITIZE_ADDRESS__)
// Engine code that keeps scratch memory past its scope, or a freed block past its free, is
// reported by the address sanitizer even though the memory stays with the allocators.
TEST(AllocatorPoisoning, FreedMemoryIsUnaddressable) {
    u8* spilled = nullptr;
    {
        ScopedTempAllocator temp(thread_temp_pool());
        spilled = static_cast<u8*>(temp.allocate(1000, 8).pointer);
        ASSERT_NE(spilled, nullptr);
        EXPECT_FALSE(__asan_address_is_poisoned(spilled + 999));
    }
    EXPECT_TRUE(__asan_address_is_poisoned(spilled));

    // A neighbour of the same size keeps the slab, and so the memory, with the allocator.
    for (u64 size : {24u, 1000u, 5000u}) { // slot, slot, heap
        void* neighbour = default_allocator().allocate(size, 8).pointer;
        u8* block = static_cast<u8*>(default_allocator().allocate(size, 8).pointer);
        EXPECT_EQ(__asan_region_is_poisoned(block, size), nullptr) << size;
        default_allocator().deallocate(block);
        EXPECT_TRUE(__asan_address_is_poisoned(block)) << size;
        EXPECT_TRUE(__asan_address_is_poisoned(block + size - 1)) << size;
        default_allocator().deallocate(neighbour);
    }
}
#endif

} // namespace
} // namespace korvalin
