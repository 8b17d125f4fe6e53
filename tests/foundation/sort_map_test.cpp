/*
 * Checks a map that stays sorted by key: entries go in out of order, then lookups, misses and
 * removals are compared with the resulting order.
 */
#include "foundation/containers/sort_map.h"
#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>

namespace korvalin {
namespace {

std::vector<u32> keys(const SortMap<int>& map) {
    std::vector<u32> out;
    for (const auto& entry : map.entries())
        out.push_back(entry.key);
    return out;
}

TEST(SortMap, KeepsEntriesSortedAsUnsignedKeys) {
    test::TestAllocator allocator;
    SortMap<int> map(allocator);
    EXPECT_EQ(map.find(1), nullptr);
    map.insert(30, 3);
    map.insert(10, 1);
    map.insert(20, 2);
    // As a signed number this key would be negative and sort before 1; compared as unsigned it
    // belongs last.
    map.insert(0x80000000u, 4);
    map.insert(1, 5);
    EXPECT_EQ(keys(map), (std::vector<u32>{1, 10, 20, 30, 0x80000000u}));
    ASSERT_NE(map.find(20), nullptr);
    EXPECT_EQ(*map.find(20), 2);
    EXPECT_EQ(map.find_index(20), 2u);
    EXPECT_EQ(map.find(25), nullptr);
    // A miss is reported as the size, here 5, which is one past the last valid index.
    EXPECT_EQ(map.find_index(25), map.size());
    EXPECT_EQ(*map.find(0x80000000u), 4);
}

TEST(SortMap, RemoveKeepsTheOthersInOrder) {
    test::TestAllocator allocator;
    SortMap<int> map(allocator);
    map.insert(10, 1);
    map.insert(20, 2);
    map.insert(30, 3);
    EXPECT_TRUE(map.remove(20));
    EXPECT_EQ(keys(map), (std::vector<u32>{10, 30}));
    EXPECT_FALSE(map.remove(20));
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(*map.find(30), 3);
}

} // namespace
} // namespace korvalin
