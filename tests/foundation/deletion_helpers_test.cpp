/*
 * Checks two helpers that free memory through the right allocator: one deletes a record together
 * with an array it owns, the other frees a plain buffer that carries its allocator. Counting
 * allocators show where blocks were returned, and that null input frees nothing.
 */
#include "foundation/containers/array.h"
#include "foundation/text/string.h"
#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>

namespace korvalin {
namespace {

// A record whose only owning member is its array, which lives on another allocator.
struct Friends {
    // The list's allocator is separate from the one the record itself is made on, so a mix-up
    // shows in the block counts.
    explicit Friends(Allocator& list_allocator) : names(list_allocator) {}
    u32 id = 0;
    Array<String> names;
};

TEST(DeleteWithArray, ReleasesTheArrayOnItsOwnAllocatorThenTheRecord) {
    test::TestAllocator records("records");
    test::TestAllocator lists("lists");
    Friends* friends = make_object<Friends>(records, lists);
    ASSERT_NE(friends, nullptr);
    for (const char* name : {"ann", "bo", "cy"})
        push_back_string(friends->names, name);
    EXPECT_GT(lists.live_blocks, 1u); // the storage and each name's bytes

    delete_with_array(records, friends, &Friends::names);
    EXPECT_EQ(records.live_blocks, 0u);
    EXPECT_EQ(lists.live_blocks, 0u);

    // A null record must cause no deallocation call.
    const u64 calls = records.deallocations;
    delete_with_array(records, static_cast<Friends*>(nullptr), &Friends::names);
    EXPECT_EQ(records.deallocations, calls);
}

TEST(FreeBuffer, GivesTheDataBackToTheBuffersOwnAllocatorOnce) {
    struct Buffer {
        Allocator* allocator;
        void* data;
        u32 size;
    };
    test::TestAllocator allocator;
    // The size stays 0 although 1024 bytes were allocated; the data must be freed regardless.
    Buffer buffer{&allocator, allocator.allocate(1024, 16).pointer, 0};
    ASSERT_NE(buffer.data, nullptr);
    free_buffer(buffer);
    EXPECT_EQ(allocator.live_blocks, 0u);
    EXPECT_EQ(buffer.data, nullptr);
    const u64 calls = allocator.deallocations;
    // The first call set data to null, so a repeated call finds nothing to free.
    free_buffer(buffer);
    EXPECT_EQ(allocator.deallocations, calls);
}

} // namespace
} // namespace korvalin
