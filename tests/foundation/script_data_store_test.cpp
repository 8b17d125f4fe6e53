#include "foundation/script_data_store.h"
#include "tests/support/test_allocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace korvalin {
namespace {

using test::TestAllocator;

// A store with a root chain whose head slot is an 8-byte block at offset 0, as owners make it.
struct ScriptStore {
    TestAllocator allocator;
    ScriptDataStore store{allocator};
    u32 root;

    ScriptStore() {
        root = store.allocate(8);
        store.write_word(root, -1);
    }
    i32 word(u32 offset) { return store.read_word(offset); }
    // The records of a chain as (key, offset) in chain order.
    std::vector<std::pair<u32, u32>> chain(u32 head) {
        std::vector<std::pair<u32, u32>> records;
        for (i32 at = word(head); at != -1; at = word(u32(at) + 4))
            records.push_back({u32(word(u32(at))), u32(at)});
        return records;
    }
};

TEST(BlockBuffer, ReusesOnlyFreeBlocksOfTheExactSize) {
    TestAllocator allocator;
    BlockBuffer blocks(allocator);
    EXPECT_EQ(blocks.allocate(16), 0u);
    EXPECT_EQ(blocks.size(), 16u);
    for (u32 i = 0; i < 16; ++i)
        EXPECT_EQ(blocks.data()[i], 0);
    EXPECT_EQ(blocks.allocate(8), 16u);
    blocks.free(0, 16);
    EXPECT_EQ(blocks.allocate(8), 24u);
    EXPECT_EQ(blocks.allocate(16), 0u);
    EXPECT_EQ(blocks.free_head(), -1);

    allocator.fail = true;
    EXPECT_EQ(blocks.allocate(64), BlockBuffer::no_block);
    EXPECT_EQ(blocks.size(), 32u);
}

TEST(ScriptDataStore, SetRecordInPlaceOrMovedToTheEnd) {
    ScriptStore s;
    u32 a = 1, b = 2, other = 7;
    s.store.set_record(s.root, 0xA, 1, 4, &a);
    s.store.set_record(s.root, 0xB, 1, 4, &other);
    u32 first = s.chain(s.root)[0].second;

    // Same size: one record, overwritten in place with the new kind.
    u8* payload = s.store.set_record(s.root, 0xA, 2, 4, &b);
    ASSERT_EQ(s.chain(s.root).size(), 2u);
    EXPECT_EQ(s.chain(s.root)[0].second, first);
    EXPECT_EQ(s.word(first + 8), 2);
    EXPECT_EQ(payload, s.store.data() + first + 16);
    EXPECT_EQ(std::memcmp(payload, &b, 4), 0);

    // Another size: the 20-byte record is freed and a 24-byte one goes to the chain's end.
    const char six[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    payload = s.store.set_record(s.root, 0xA, 3, 6, six);
    auto records = s.chain(s.root);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].first, 0xBu);
    EXPECT_EQ(records[1].first, 0xAu);
    EXPECT_EQ(s.word(records[1].second + 12), 8);
    EXPECT_EQ(std::memcmp(payload, six, 6), 0);
    EXPECT_EQ(payload[6], 0);
    EXPECT_EQ(payload[7], 0);
    EXPECT_EQ(s.store.free_head(), i32(first));
    EXPECT_EQ(s.word(first), 20);

    // A later 4-byte record takes the freed 20-byte block.
    u32 size_before = s.store.size();
    s.store.set_record(s.root, 0xC, 1, 4, &a);
    EXPECT_EQ(s.chain(s.root)[2].second, first);
    EXPECT_EQ(s.store.size(), size_before);
    EXPECT_EQ(s.store.free_head(), -1);

    // An unrounded size never matches the stored multiple of 4: 6 bytes again moves the record
    // behind C, into the block it just freed.
    s.store.set_record(s.root, 0xA, 3, 6, six);
    records = s.chain(s.root);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].first, 0xCu);
    EXPECT_EQ(records[2].first, 0xAu);
    EXPECT_EQ(s.store.size(), size_before);
}

TEST(ScriptDataStore, FailedSetKeepsTheOldValue) {
    ScriptStore s;
    u32 value = 5;
    s.store.set_record(s.root, 0xA, 1, 4, &value);
    s.allocator.fail = true;
    char big[200] = {};
    EXPECT_EQ(s.store.set_record(s.root, 0xA, 1, sizeof big, big), nullptr);
    ASSERT_EQ(s.chain(s.root).size(), 1u);
    EXPECT_EQ(s.word(s.chain(s.root)[0].second + 16), 5);
    EXPECT_EQ(s.store.free_head(), -1);
}

TEST(ScriptDataStore, FindAllSearchesNestedChainsWhereTheyStand) {
    ScriptStore s;
    Array<u8*> out(s.allocator);
    s.store.find_all(s.root, 1, out);
    EXPECT_EQ(out.size(), 0u);

    u32 values[] = {10, 20, 30, 40};
    s.store.set_record(s.root, 1, 1, 4, &values[0]);
    i32 empty = -1;
    s.store.set_record(s.root, 2, ScriptDataStore::nested_kind, 4, &empty);
    s.store.set_record(s.root, 3, 1, 4, &values[3]);
    s.store.set_record(s.root, 4, 2, 4, &values[1]); // another kind
    u32 nested_slot = s.chain(s.root)[1].second + 16;
    s.store.set_record(nested_slot, 5, 1, 4, &values[1]);
    s.store.set_record(nested_slot, 6, 1, 4, &values[2]);

    s.store.find_all(s.root, 1, out);
    std::vector<u32> order;
    for (u8* payload : out) {
        u32 value;
        std::memcpy(&value, payload, 4);
        order.push_back(value);
    }
    EXPECT_EQ(order, (std::vector<u32>{10, 20, 30, 40}));
}

} // namespace
} // namespace korvalin
