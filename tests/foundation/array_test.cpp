#include "foundation/containers/array.h"
#include "foundation/text/string.h"
#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>
#include <vector>

namespace korvalin {
namespace {

using test::TestAllocator;

// Hands out one block of address space with no memory behind it, to be left untouched, and
// refuses every later request; records the sizes asked for.
class AddressOnlyAllocator final : public Allocator {
public:
    AddressOnlyAllocator() : Allocator(nullptr) {}
    AllocResult allocate(u64 size, u32) override {
        requested.push_back(size);
        if (given)
            return {};
        given = true;
        return {reinterpret_cast<void*>(uintptr_t(1) << 40), size};
    }
    u64 deallocate(void*) override { return 0; }
    u64 allocated_size(void*) override { return 0; }
    bool is_thread_safe() const override { return false; }

    std::vector<u64> requested;
    bool given = false;
};

TEST(Array, AppendsGrowByHalfPlusFour) {
    TestAllocator allocator;
    Array<u32> array(allocator);
    std::vector<u32> capacities;
    for (u32 i = 0; i < 300; ++i) {
        u32 before = array.capacity();
        array.push_back(i);
        if (array.capacity() != before)
            capacities.push_back(array.capacity());
    }
    EXPECT_EQ(capacities, (std::vector<u32>{4, 10, 19, 32, 52, 82, 127, 194, 295, 446}));
    for (u32 i = 0; i < 300; ++i)
        ASSERT_EQ(array[i], i);
}

TEST(Array, ResizeAndSetCapacity) {
    struct Case {
        u32 start_capacity, resize_to, expected_capacity;
    };
    for (Case c : {Case{10, 100, 100}, Case{10, 11, 19}, Case{10, 3, 10}, Case{0, 1, 4}}) {
        TestAllocator allocator;
        Array<u64> array(allocator);
        array.set_capacity(c.start_capacity);
        array.resize(c.resize_to);
        EXPECT_EQ(array.capacity(), c.expected_capacity) << c.start_capacity << "->" << c.resize_to;
        for (u32 i = 0; i < array.size(); ++i)
            EXPECT_EQ(array[i], 0u); // new integer elements are zero
    }

    TestAllocator allocator;
    Array<u32> array(allocator);
    array.set_capacity(8);
    u64 calls = allocator.allocations + allocator.deallocations;
    array.set_capacity(8);
    EXPECT_EQ(allocator.allocations + allocator.deallocations, calls);

    for (u32 i = 0; i < 6; ++i)
        array.push_back(i * 10);
    array.set_capacity(3);
    ASSERT_EQ(array.size(), 3u);
    EXPECT_EQ(array[2], 20u);
    array.resize(1);
    EXPECT_EQ(array.capacity(), 3u); // shrinking never frees
    array.set_capacity(0);
    EXPECT_EQ(array.data(), nullptr);
    EXPECT_EQ(array.size(), 0u);
    EXPECT_EQ(allocator.live_blocks, 0u);
}

TEST(Array, PushBackAndInsertOfOwnElementSurviveGrowth) {
    TestAllocator allocator;
    Array<String> strings(allocator);
    for (const char* text : {"zero", "one", "two", "three"})
        push_back_string(strings, text);
    ASSERT_EQ(strings.capacity(), 4u); // the next append reallocates
    strings.push_back(strings[1]);
    EXPECT_STREQ(strings[4].c_str(), "one");

    while (strings.size() < strings.capacity())
        push_back_string(strings, "fill");
    String* at = strings.insert(strings.begin(), strings[3]);
    ASSERT_NE(at, nullptr);
    EXPECT_STREQ(strings[0].c_str(), "three");
    EXPECT_STREQ(strings[1].c_str(), "zero");
    EXPECT_TRUE(at >= strings.begin() && at < strings.end());

    PodArray<u64> values(allocator);
    for (u64 i = 0; i < 4; ++i)
        values.push_back(i + 100);
    values.push_back(values[3]);
    EXPECT_EQ(values[4], 103u);
}

TEST(Array, InsertEraseKeepOrder) {
    TestAllocator allocator;
    Array<u32> array(allocator);
    for (u32 v : {1u, 2u, 3u})
        array.push_back(v);
    array.erase(array.begin());
    ASSERT_EQ(array.size(), 2u);
    EXPECT_EQ(array[0], 2u);
    EXPECT_EQ(array[1], 3u);
    array.insert(array.end(), 9u);
    array.insert(array.begin() + 1, 7u);
    EXPECT_EQ((std::vector<u32>(array.begin(), array.end())), (std::vector<u32>{2, 7, 3, 9}));
    EXPECT_EQ(array.capacity(), 4u);
}

TEST(Array, CopiesSwapsAndAllocators) {
    TestAllocator first, second;
    Array<String> a(first), b(second);
    push_back_string(a, "alpha");
    push_back_string(b, "beta");
    push_back_string(b, "gamma");

    Array<String> copy(a);
    EXPECT_EQ(&copy.allocator(), &first);
    Array<String> target(second);
    target = a;
    EXPECT_EQ(&target.allocator(), &second);
    EXPECT_EQ(&target[0].allocator(), &second);
    EXPECT_STREQ(target[0].c_str(), "alpha");

    u64 first_live = first.live_blocks;
    a.swap(b);
    EXPECT_EQ(&a.allocator(), &first);
    EXPECT_EQ(&a[0].allocator(), &first);
    EXPECT_EQ(&b[0].allocator(), &second);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_STREQ(a[1].c_str(), "gamma");
    EXPECT_STREQ(b[0].c_str(), "alpha");
    EXPECT_GE(first.live_blocks, first_live);
}

TEST(Array, NestedElementsTakeTheArraysAllocatorAndAreFreed) {
    TestAllocator allocator;
    {
        Array<Array<String>> outer(allocator);
        outer.resize(3);
        push_back_string(outer[2], "deep");
        EXPECT_EQ(&outer[2].allocator(), &allocator);
        EXPECT_EQ(&outer[2][0].allocator(), &allocator);
        EXPECT_EQ(outer[0].capacity(), 0u);
    }
    EXPECT_EQ(allocator.live_blocks, 0u);
}

TEST(Array, PodArrayLeavesNewSlotsAlone) {
    TestAllocator allocator;
    PodArray<u8> bytes(allocator);
    bytes.resize(4);
    for (u8& b : bytes)
        b = 0xab;
    bytes.resize(1);
    bytes.resize(4);
    EXPECT_EQ(bytes[3], 0xab);
}

TEST(Array, FailedAllocationLeavesTheArrayAsItWas) {
    TestAllocator allocator;
    Array<u32> array(allocator);
    array.push_back(1);
    allocator.fail = true;
    for (u32 i = 0; i < 10; ++i)
        array.push_back(2);
    EXPECT_EQ(array.size(), 4u);
    EXPECT_EQ(array.capacity(), 4u);
    EXPECT_EQ(array.insert(array.begin()), nullptr);
    EXPECT_EQ(array[0], 1u);

    // A swap across allocators copies; without memory for the copies neither side changes.
    TestAllocator other_allocator;
    Array<u32> other(other_allocator);
    for (u32 i = 0; i < 6; ++i)
        other.push_back(10 + i);
    EXPECT_FALSE(array.swap(other));
    EXPECT_EQ((std::vector<u32>(array.begin(), array.end())), (std::vector<u32>{1, 2, 2, 2}));
    EXPECT_EQ(other.size(), 6u);
    EXPECT_EQ(other[5], 15u);
}

TEST(Array, GrowthNearTheTopOfTheSizeRangeNeverAsksForLessRoom) {
    AddressOnlyAllocator allocator;
    PodArray<u8> bytes(allocator);
    const u32 size = 0xB0000000u; // c + c/2 + 4 lies past the 32-bit range
    bytes.set_capacity(size);
    ASSERT_TRUE(bytes.resize(size)); // a PodArray does not touch its slots
    bytes.push_back(1);
    ASSERT_GE(allocator.requested.back(), u64(size) + 1);
    EXPECT_EQ(bytes.size(), size);
    EXPECT_EQ(bytes.insert(bytes.begin()), nullptr);
    EXPECT_EQ(bytes.size(), size);
    EXPECT_EQ(bytes.capacity(), size);

    AddressOnlyAllocator top;
    PodArray<u8> full(top);
    full.set_capacity(0xFFFFFFFFu);
    ASSERT_TRUE(full.resize(0xFFFFFFFFu));
    full.push_back(1); // no room can be asked for: the size cannot grow
    EXPECT_EQ(full.insert(full.end()), nullptr);
    EXPECT_EQ(full.size(), 0xFFFFFFFFu);
    EXPECT_EQ(top.requested.size(), 1u);
}

} // namespace
} // namespace korvalin
