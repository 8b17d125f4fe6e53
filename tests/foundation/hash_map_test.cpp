#include "foundation/containers/hash_map.h"
#include "foundation/containers/hash_set.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/string.h"
#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>
#include <random>
#include <unordered_map>
#include <vector>

namespace korvalin {
namespace {

using test::TestAllocator;

// Keys used as their own hash: bucket = key % num_buckets, so a test places keys exactly.
using PlacedMap = HashMap<u64, u64, LowBitsHash>;

// Checks the structure behind the counters: every live entry is reachable from its own bucket
// head, chains stay in the overflow region past their head, the free list and the spare tail hold
// only free entries, and the counters add up.
template <class Table> void expect_consistent(const Table& table) {
    const u32 buckets = table.num_buckets();
    const u32 entries = table.num_entries();
    u32 live = 0;
    for (u32 i = 0; i < entries; ++i)
        live += (table.entry(i).next & hash_free_list_bit) == 0;
    ASSERT_EQ(live, table.size());

    u32 reached = 0;
    for (u32 b = 0; b < buckets; ++b) {
        if (table.entry(b).next == hash_free_entry)
            continue;
        for (u32 i = b;; i = table.entry(i).next) {
            ASSERT_LT(i, entries);
            ASSERT_TRUE(i == b || i >= buckets) << "chain of bucket " << b << " enters a head";
            ASSERT_EQ(table.find(table.entry(i).key), i);
            ++reached;
            if (table.entry(i).next == hash_chain_end)
                break;
        }
    }
    ASSERT_EQ(reached, table.size());

    u32 on_free_list = 0;
    for (u32 f = table.free_list(); f != hash_free_list_end;
         f = table.entry(f & 0x7fffffffu).next) {
        ASSERT_NE(f & hash_free_list_bit, 0u);
        ASSERT_GE(f & 0x7fffffffu, buckets);
        ASSERT_LT(++on_free_list, entries);
    }
    for (u32 i = entries - table.spare(); i < entries; ++i)
        ASSERT_EQ(table.entry(i).next, hash_free_entry) << "spare entry " << i;
}

TEST(HashPolicies, MixesAndKeyParts) {
    EXPECT_EQ(murmur_mix_32(1), 0x9a2792e6u);
    EXPECT_EQ(murmur_mix_32(0x12345678), 0x23b0a0dfu);
    EXPECT_EQ(murmur_mix_64(1), 0xa7b2f00cu);
    EXPECT_EQ(murmur_mix_64(0x123456789abcdef0ull), 0xa15de598u);
    EXPECT_EQ(cell_hash(-3, 7), 0xffffb33cu);
    EXPECT_EQ(xor_halves_hash(0xaaaa0000000000f0ull, 0xbbbb00000000000full), 0xffu);

    // Only the low 32 bits enter the default mix; the full key still tells the two apart.
    EXPECT_EQ(MurmurMix32::hash(u64(1)), MurmurMix32::hash(u64(0x100000001ull)));
    EXPECT_NE(MurmurMix64::hash(u64(1)), MurmurMix64::hash(u64(0x100000001ull)));
    HashMap<u64, u32> map(default_allocator());
    map.set(1, 10);
    map.set(0x100000001ull, 20);
    EXPECT_EQ(*map.get(1), 10u);
    EXPECT_EQ(*map.get(0x100000001ull), 20u);

    // Key 0 lands in bucket 0 under every policy but the byte hash.
    EXPECT_EQ(MurmurMix32::hash(u64(0)), 0u);
    EXPECT_EQ(MurmurMix64::hash(u64(0)), 0u);
    EXPECT_EQ(LowBitsHash::hash(u64(0)), 0u);
    EXPECT_EQ(HighBitsHash::hash(IdHash64()), 0u);
    struct Cell {
        i32 x, y;
    };
    EXPECT_EQ(CellHash::hash(Cell{0, 0}), 0u);
    EXPECT_EQ(KeyBytesHash::hash(u64(0)), 0x93b132bcu);

    IdHash64 name("unit");
    EXPECT_EQ(HighBitsHash::hash(name), IdHash32("unit").id);
    EXPECT_EQ(LowBitsHash::hash(name), u32(name.id));
}

// Buckets are found without dividing; the result must be the remainder for every bucket count a
// table can have, at both ends of the hash range.
TEST(HashPolicies, BucketRemainderMatchesDivision) {
    std::mt19937 random(3);
    for (u32 n : {1u, 2u, 3u, 19u, 26u, 1000u, 108953u, 0x7ffffffeu, 0xfffffffdu, 0xffffffffu}) {
        u64 multiplier = hash_detail::remainder_multiplier(n);
        for (u32 h : {0u, 1u, n - 1, n, n + 1, 0x7fffffffu, 0xfffffffeu, 0xffffffffu, u32(random()),
                      u32(random())})
            ASSERT_EQ(hash_detail::remainder(h, multiplier, n), h % n) << h << " mod " << n;
    }
}

TEST(HashMap, EmptyMapAndFirstTable) {
    TestAllocator allocator;
    HashMap<u64, u64> map(allocator);
    EXPECT_EQ(map.find(7), hash_no_entry);
    EXPECT_EQ(map.get(7), nullptr);
    map.erase(7);
    EXPECT_EQ(allocator.allocations, 0u);

    *map.get_or_insert(7) = 70;
    EXPECT_EQ(map.num_buckets(), 19u);
    EXPECT_EQ(map.num_entries(), 27u);
    EXPECT_EQ(map.spare(), 8u);
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(*map.get(7), 70u);
}

TEST(HashMap, RebuildAndReserveSizes) {
    struct Case {
        bool reserve;
        u32 n, buckets, entries;
    };
    for (Case c : {Case{false, 19, 19, 27}, Case{false, 39, 39, 54}, Case{false, 79, 79, 109},
                   Case{false, 1000, 1000, 1371}, Case{true, 0, 26, 36}, Case{true, 19, 26, 36},
                   Case{true, 20, 27, 37}, Case{true, 100, 137, 188}}) {
        TestAllocator allocator;
        PlacedMap map(allocator);
        for (u64 key = 0; key < 5; ++key)
            map.set(key * 19, key); // one chain: head and four overflow entries
        if (c.reserve)
            map.reserve(c.n);
        else
            map.rehash(c.n);
        EXPECT_EQ(map.num_buckets(), c.buckets) << c.n;
        EXPECT_EQ(map.num_entries(), c.entries) << c.n;
        EXPECT_EQ(map.free_list(), hash_free_list_end);
        ASSERT_EQ(map.size(), 5u);
        for (u64 key = 0; key < 5; ++key)
            EXPECT_EQ(*map.get(key * 19), key);
        expect_consistent(map);
    }
}

TEST(HashMap, GrowsWhenOverflowRunsOutEvenIfTheHeadIsFree) {
    TestAllocator allocator;
    PlacedMap map(allocator);
    for (u64 i = 0; i < 5; ++i) {
        map.set(i * 19, i);     // bucket 0: head and 4 overflow entries
        map.set(i * 19 + 1, i); // bucket 1: the same
    }
    ASSERT_EQ(map.num_buckets(), 19u);
    ASSERT_EQ(map.spare(), 0u);
    map.set(2, 99);                    // bucket 2's head is free, but no overflow entry is left
    EXPECT_EQ(map.num_buckets(), 21u); // 2 x 10 + 1
    EXPECT_EQ(map.size(), 11u);
    EXPECT_EQ(*map.get(2), 99u);
    expect_consistent(map);
}

// Keys with one hash value fill their bucket's chain during the rebuild itself; the table grows
// again rather than write past its end.
TEST(HashMap, KeysWithEqualHashesKeepGrowing) {
    TestAllocator allocator;
    PlacedMap map(allocator);
    for (u64 i = 0; i < 60; ++i) {
        ASSERT_NE(map.get_or_insert(i << 32), nullptr) << i;
        *map.get(i << 32) = i;
    }
    EXPECT_EQ(map.size(), 60u);
    for (u64 i = 0; i < 60; ++i)
        EXPECT_EQ(*map.get(i << 32), i);
    expect_consistent(map);

    HashSet<u64, LowBitsHash> set(allocator);
    for (u64 i = 0; i < 60; ++i)
        ASSERT_NE(set.get_or_insert(i << 32), hash_no_entry);
    EXPECT_EQ(set.size(), 60u);
    expect_consistent(set);
}

// One chain in bucket 5 of 19: 5 at its head, then 24, 43 and 62 at the first overflow entries.
TEST(HashMap, EraseInsideChainsAndReinsert) {
    struct Expect {
        u64 key;
        u32 index;
    };
    struct Case {
        u64 erased;
        u32 free_list;
        std::vector<Expect> remaining;
        u32 reinserted_at; // where the next colliding key lands
    };
    const std::vector<Case> cases = {
        {5, 0x80000013u, {{24, 5}, {43, 20}, {62, 21}}, 19},                  // head with successor
        {24, 0x80000013u, {{5, 5}, {43, 20}, {62, 21}}, 19},                  // first overflow
        {43, 0x80000014u, {{5, 5}, {24, 19}, {62, 21}}, 20},                  // middle
        {62, 0x80000015u, {{5, 5}, {24, 19}, {43, 20}}, 21},                  // tail
        {81, hash_free_list_end, {{5, 5}, {24, 19}, {43, 20}, {62, 21}}, 22}, // absent
        {7, hash_free_list_end, {{5, 5}, {24, 19}, {43, 20}, {62, 21}}, 22},  // alone in bucket
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.erased);
        TestAllocator allocator;
        PlacedMap map(allocator);
        for (u64 key : {5, 24, 43, 62, 7})
            map.set(key, key * 10);
        ASSERT_EQ(map.find(62), 21u);

        map.erase(c.erased);
        EXPECT_EQ(map.find(c.erased), hash_no_entry);
        EXPECT_EQ(map.free_list(), c.free_list);
        for (const Expect& e : c.remaining) {
            EXPECT_EQ(map.find(e.key), e.index) << e.key;
            EXPECT_EQ(*map.get(e.key), e.key * 10);
        }
        expect_consistent(map);

        // A recycled entry comes back with a default value; the free list goes before spare.
        u32 at = map.insert(100);
        EXPECT_EQ(at, c.reinserted_at);
        EXPECT_EQ(map.entry(at).value, 0u);
        EXPECT_EQ(map.free_list(), hash_free_list_end);
        map.set(c.erased, 1);
        EXPECT_EQ(*map.get(c.erased), 1u);
        expect_consistent(map);
    }
}

TEST(HashMap, ClearIterationSwapAndCopies) {
    TestAllocator first, second;
    PlacedMap map(first);
    for (u64 key : {5, 24, 43, 3})
        map.set(key, key + 1);
    map.erase(24); // an erased overflow entry sits on the free list with bit 31 set

    std::vector<u64> walked;
    for (const auto& entry : map)
        walked.push_back(entry.key);
    EXPECT_EQ(walked, (std::vector<u64>{3, 5, 43})); // heads by bucket, then overflow

    PlacedMap copy(map);
    EXPECT_EQ(&copy.allocator(), &first);
    PlacedMap other(second);
    other.set(9, 9);
    other.swap(copy);
    EXPECT_EQ(&other.allocator(), &second);
    EXPECT_EQ(other.size(), 3u);
    EXPECT_EQ(*other.get(43), 44u);
    EXPECT_EQ(*copy.get(9), 9u);
    expect_consistent(other);

    PlacedMap assigned(second);
    assigned = map;
    EXPECT_EQ(&assigned.allocator(), &second);
    EXPECT_EQ(*assigned.get(5), 6u);

    u64 blocks = first.live_blocks;
    map.clear();
    EXPECT_EQ(first.live_blocks, blocks);
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.find(5), hash_no_entry);
    EXPECT_EQ(map.spare(), 8u);
    EXPECT_EQ(map.free_list(), hash_free_list_end);
    map.set(5, 1);
    EXPECT_EQ(map.insert(24), 19u); // the first colliding key takes the first overflow entry
    EXPECT_EQ(map.entry(19).value, 0u);
}

TEST(HashMap, ValuesThatOwnStorageUseTheMapsAllocator) {
    TestAllocator allocator;
    {
        HashMap<u32, String> names(allocator);
        for (u32 i = 0; i < 50; ++i) {
            String* value = names.get_or_insert(i * 19); // several rebuilds on the way
            ASSERT_NE(value, nullptr);
            value->assign(i % 2 ? "odd" : "even");
        }
        for (u32 i = 0; i < 50; ++i)
            ASSERT_STREQ(names.get(i * 19)->c_str(), i % 2 ? "odd" : "even");
        EXPECT_EQ(&names.get(19)->allocator(), &allocator);

        // set of a value held by the map itself survives the rebuild the insertion causes
        while (names.spare() != 0)
            names.get_or_insert(1000 + names.size());
        ASSERT_TRUE(names.set(5000, *names.get(19)));
        EXPECT_STREQ(names.get(5000)->c_str(), "odd");

        names.erase(19);
        u32 again = names.insert(19);
        EXPECT_STREQ(names.entry(again).value.c_str(), "");

        HashMap<u32, HashMap<u32, u32>> nested(allocator);
        nested.get_or_insert(1)->set(2, 3);
        EXPECT_EQ(&nested.get(1)->allocator(), &allocator);
        nested.rehash(40);
        EXPECT_EQ(*nested.get(1)->get(2), 3u);
    }
    EXPECT_EQ(allocator.live_blocks, 0u);
}

TEST(HashMap, InsertIndexedNumbersDistinctKeys) {
    HashMap<u64, u32> indices(default_allocator());
    for (u64 key : {0, 77, 5})
        indices.insert_indexed(key);
    EXPECT_EQ(*indices.get(0), 0u);
    EXPECT_EQ(*indices.get(77), 1u);
    EXPECT_EQ(*indices.get(5), 2u);
}

TEST(HashMap, FailedGrowthChangesNothing) {
    TestAllocator allocator;
    PlacedMap map(allocator);
    allocator.fail = true;
    EXPECT_EQ(map.get_or_insert(1), nullptr);
    EXPECT_FALSE(map.set(1, 1));
    EXPECT_EQ(map.num_buckets(), 0u);
    EXPECT_EQ(map.insert(1), hash_no_entry); // no buckets: nothing to write into

    allocator.fail = false;
    for (u64 i = 0; i < 9; ++i)
        map.set(i * 19, i);
    ASSERT_EQ(map.spare(), 0u);
    allocator.fail = true;
    EXPECT_FALSE(map.set(1000, 1));
    EXPECT_FALSE(map.reserve(500));
    EXPECT_EQ(map.insert(19 * 20), hash_no_entry); // head taken, no overflow left
    EXPECT_EQ(map.num_buckets(), 19u);
    EXPECT_EQ(map.size(), 9u);
    for (u64 i = 0; i < 9; ++i)
        EXPECT_EQ(*map.get(i * 19), i);
    expect_consistent(map);
    allocator.fail = false;
}

TEST(HashMap, SwapWithoutMemoryForTheCopiesChangesNeitherMap) {
    TestAllocator first, second;
    PlacedMap map(first), other(second);
    for (u64 key : {1, 20, 39})
        map.set(key, key + 1);
    other.set(5, 6);
    first.fail = true; // the temporary copy of map's entries cannot be made
    EXPECT_FALSE(map.swap(other));
    first.fail = false;
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(*map.get(39), 40u);
    expect_consistent(map);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(*other.get(5), 6u);
    expect_consistent(other);
}

TEST(HashMap, ErasingAHeadWithoutMemoryKeepsItsSuccessorsValue) {
    TestAllocator allocator;
    HashMap<u64, String, LowBitsHash> names(allocator);
    const char* long_text = "a value far longer than the head's storage";
    names.get_or_insert(5)->assign("short");
    names.get_or_insert(24)->assign(long_text); // bucket 5 of 19: the head's successor
    allocator.fail = true;
    names.erase(5); // the successor moves into the head
    allocator.fail = false;
    EXPECT_EQ(names.find(5), hash_no_entry);
    ASSERT_NE(names.get(24), nullptr);
    EXPECT_STREQ(names.get(24)->c_str(), long_text);
    expect_consistent(names);
}

TEST(HashSet, RecordsAreFoundByTheirKeyPart) {
    struct Record {
        u64 id;
        u32 payload;
    };
    struct ById {
        static const u64& key(const Record& record) { return record.id; }
    };
    TestAllocator allocator;
    HashSet<Record, MurmurMix64, ById> set(allocator);
    u32 first = set.get_or_insert({1, 10});
    EXPECT_EQ(set.get_or_insert({1, 20}), first);
    EXPECT_EQ(set.entry(first).key.payload, 10u); // present: not overwritten
    for (u64 id = 2; id < 40; ++id)
        set.get_or_insert({id, u32(id)});

    u32 at = set.find({7, 0});
    ASSERT_NE(at, hash_no_entry);
    EXPECT_EQ(set.entry(at).key.payload, 7u);
    set.erase({7, 0});
    EXPECT_EQ(set.find({7, 0}), hash_no_entry);
    at = set.get_or_insert({7, 70});
    EXPECT_EQ(set.entry(at).key.payload, 70u); // written whole
    EXPECT_EQ(set.size(), 39u);
    expect_consistent(set);
}

// Random operations against std::unordered_map, over sizes that cross several rebuilds, for a
// good mix and for one that crowds keys into few buckets.
template <class Map> void run_against_reference(u32 key_range, u32 operations, u32 seed) {
    TestAllocator allocator;
    Map map(allocator);
    std::unordered_map<u64, u64> reference;
    std::mt19937 random(seed);
    for (u32 step = 0; step < operations; ++step) {
        u64 key = u64(random() % key_range) * 64;
        switch (random() % 8) {
        case 0:
        case 1:
            map.erase(key);
            reference.erase(key);
            break;
        case 2:
            if (step % 500 == 0)
                map.reserve(u32(reference.size()));
            break;
        default:
            ASSERT_TRUE(map.set(key, step));
            reference[key] = step;
        }
        ASSERT_EQ(map.size(), reference.size());
    }
    for (const auto& [key, value] : reference) {
        const u64* found = map.get(key);
        ASSERT_NE(found, nullptr) << key;
        ASSERT_EQ(*found, value);
    }
    u32 walked = 0;
    for (const auto& entry : map) {
        ASSERT_EQ(reference.at(entry.key), entry.value);
        ++walked;
    }
    ASSERT_EQ(walked, reference.size());
    expect_consistent(map);
}

TEST(HashMap, AgreesWithTheStandardMap) {
    for (u32 range : {1u, 10u, 100u, 1000u, 20000u}) {
        SCOPED_TRACE(range);
        u32 operations = range * 4 + 100;
        run_against_reference<HashMap<u64, u64>>(range, operations, 1234);
        // Keys step by 64: their low bits crowd the buckets of small power-of-two-ish tables.
        run_against_reference<HashMap<u64, u64, LowBitsHash>>(range, operations, 99);
    }
}

} // namespace
} // namespace korvalin
