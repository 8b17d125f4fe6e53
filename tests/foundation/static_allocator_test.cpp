#include "foundation/containers/array.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/page_allocator.h"
#include "foundation/memory/static_allocator.h"
#include "tests/foundation/pointer_address.h"
#include "tests/support/test_allocator.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

namespace korvalin {
namespace {

using test::address;
using test::TestAllocator;

TEST(StaticAllocator, BlocksAreAlignedSizedAndNeverReused) {
    PageAllocator pages(nullptr, true);
    StaticAllocator arena("arena", pages, 0x20000, true);
    EXPECT_EQ(arena.total_allocated(), 0u);

    AllocResult first = arena.allocate(10, 4);
    AllocResult second = arena.allocate(10, 16);
    ASSERT_NE(first.pointer, nullptr);
    ASSERT_NE(second.pointer, nullptr);
    EXPECT_EQ(first.size, 10u);
    EXPECT_EQ(address(first.pointer) % 4, 0u);
    EXPECT_EQ(address(second.pointer) % 16, 0u);
    EXPECT_GE(address(second.pointer), address(first.pointer) + 10 + 8);
    EXPECT_EQ(arena.total_allocated(), 131072u);
    for (void* block : {first.pointer, second.pointer}) {
        EXPECT_EQ(arena.allocated_size(block), 10u);
        EXPECT_EQ(arena.deallocate(block), 10u);
    }
    AllocResult third = arena.allocate(10, 4);
    EXPECT_GT(address(third.pointer), address(second.pointer));
    EXPECT_EQ(arena.deallocate(nullptr), 0u);

    // Too large for the rest of the first chunk: a chunk of its own, with room for the link, the
    // header and the alignment, rounded to pages.
    AllocResult large = arena.allocate(200000, 8);
    ASSERT_NE(large.pointer, nullptr);
    EXPECT_EQ(arena.total_allocated(), 131072u + 262144u);
    EXPECT_EQ(pages.total_allocated(), 131072u + 262144u);
    std::memset(large.pointer, 0x5a, 200000);

    Array<Allocator*> backing(default_allocator());
    arena.backing_allocators(backing);
    ASSERT_EQ(backing.size(), 1u);
    EXPECT_EQ(backing[0], &pages);

    arena.release_all();
    EXPECT_EQ(arena.total_allocated(), 0u);
    EXPECT_EQ(pages.total_allocated(), 0u);
}

// Grants exactly the bytes asked for, straight from the C heap, so that under the address
// sanitizer a block that runs one byte past its chunk is reported.
class ExactAllocator final : public Allocator {
public:
    ExactAllocator() : Allocator(nullptr) {}
    AllocResult allocate(u64 size, u32) override {
        ++live_blocks;
        return {std::malloc(size), size};
    }
    u64 deallocate(void* pointer) override {
        live_blocks -= pointer != nullptr;
        std::free(pointer);
        return 0;
    }
    u64 allocated_size(void*) override { return 0; }
    bool is_thread_safe() const override { return false; }

    u64 live_blocks = 0;
};

TEST(StaticAllocator, ExactChunksHoldEveryAlignment) {
    ExactAllocator backing;
    StaticAllocator arena(nullptr, backing, 16, false);
    for (u32 alignment : {1u, 2u, 3u, 4u, 7u, 8u, 12u, 16u, 48u, 64u, 4096u}) {
        for (u64 size : {1u, 8u, 100u}) {
            AllocResult block = arena.allocate(size, alignment);
            ASSERT_NE(block.pointer, nullptr) << size << " at " << alignment;
            EXPECT_EQ(address(block.pointer) % alignment, 0u) << size << " at " << alignment;
            std::memset(block.pointer, 0x5a, size);
            EXPECT_EQ(arena.allocated_size(block.pointer), size);
        }
    }
    arena.release_all();
    EXPECT_EQ(backing.live_blocks, 0u);
}

TEST(StaticAllocator, RefusedChunksLeaveTheArenaAsItWas) {
    TestAllocator backing;
    StaticAllocator arena(nullptr, backing, 4096, false);
    backing.fail = true;
    AllocResult refused = arena.allocate(10, 8);
    EXPECT_EQ(refused.pointer, nullptr);
    EXPECT_EQ(refused.size, 0u);
    EXPECT_EQ(arena.total_allocated(), 0u);

    backing.fail = false;
    AllocResult first = arena.allocate(16, 8);
    ASSERT_NE(first.pointer, nullptr);

    // Sizes whose low 32 bits look negative or small must still start a chunk of their own (here
    // refused) rather than pass the room test and run past the chunk.
    backing.fail = true;
    for (u64 size : {0x80000000ull, 0x100000010ull, ~0ull - 8, ~0ull}) {
        AllocResult huge = arena.allocate(size, 8);
        EXPECT_EQ(huge.pointer, nullptr) << size;
        EXPECT_EQ(huge.size, 0u);
    }
    backing.fail = false;
    AllocResult next = arena.allocate(16, 8);
    EXPECT_EQ(address(next.pointer), address(first.pointer) + 16 + 8);
    EXPECT_EQ(backing.allocations, 1u);
    EXPECT_EQ(arena.total_allocated(), 4096u);
}

} // namespace
} // namespace korvalin
