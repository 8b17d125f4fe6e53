/*
 * Checks a byte buffer that sorts variable-sized records by time and packs them without gaps. The
 * cases insert strings through a small wrapper and read the buffer back as one string, so one
 * comparison covers order and packing together. They cover ties, making room by dropping old
 * records, taking records from the newest end, and running without memory.
 */
#include "foundation/time_ordered_buffer.h"
#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using test::TestAllocator;

// The records' bytes in order, as one string: shows both the order and the packing.
std::string contents(const TimeOrderedBuffer& buffer) {
    std::string bytes;
    for (u32 i = 0; i < buffer.count(); ++i)
        bytes.append(reinterpret_cast<const char*>(buffer.record_bytes(i)), buffer.record_size(i));
    return bytes;
}

bool insert(TimeOrderedBuffer& buffer, const std::string& bytes, f32 time, void* user = nullptr) {
    return buffer.insert(bytes.data(), u32(bytes.size()), time, user);
}

TEST(TimeOrderedBuffer, KeepsTimeOrderWithPackedBytes) {
    TestAllocator allocator;
    TimeOrderedBuffer buffer(allocator, 256, 20, true);
    EXPECT_TRUE(insert(buffer, "ccc", 3));
    EXPECT_TRUE(insert(buffer, "a", 1));
    EXPECT_TRUE(insert(buffer, "bb", 2));
    EXPECT_EQ(contents(buffer), "abbccc");
    EXPECT_EQ(buffer.used(), 6u);
    for (u32 i = 0; i < 3; ++i)
        EXPECT_EQ(buffer.record_time(i), f32(i + 1));
}

TEST(TimeOrderedBuffer, EqualTimesAfterOrBefore) {
    for (bool after_equal : {true, false}) {
        TestAllocator allocator;
        TimeOrderedBuffer buffer(allocator, 256, 20, after_equal);
        insert(buffer, "0", 0);
        insert(buffer, "first", 1);
        insert(buffer, "second", 1);
        insert(buffer, "9", 9);
        // With true the later insert follows its equal, with false it goes ahead of it; the
        // records at 0 and 9 stay outside the tie.
        EXPECT_EQ(contents(buffer), after_equal ? "0firstsecond9" : "0secondfirst9");
    }
}

TEST(TimeOrderedBuffer, FullBufferDropsOnlyOldEnoughRecords) {
    struct Dropped {
        std::vector<std::string> records;
        static void note(void* context, void* user, const u8* bytes, u32 size) {
            EXPECT_EQ(user, nullptr);
            static_cast<Dropped*>(context)->records.emplace_back(
                reinterpret_cast<const char*>(bytes), size);
        }
    };
    TestAllocator allocator;
    // The three records below take 3 + 3 + 2 bytes and fill the area exactly.
    TimeOrderedBuffer buffer(allocator, 8, 20, true);
    insert(buffer, "aaa", 5);
    insert(buffer, "bbb", 6);
    insert(buffer, "cc", 7);

    EXPECT_FALSE(insert(buffer, "xx", 4)); // every record is newer
    // A refused insert must leave the records as they were.
    EXPECT_EQ(contents(buffer), "aaabbbcc");
    // The oldest record is at 5, past the 4.5 limit, so nothing may go even for two bytes.
    EXPECT_FALSE(buffer.release_until(2, 4.5f));

    Dropped dropped;
    // Dropping aaa frees three of the four bytes asked for, so bbb goes too; its time equals the
    // limit, which is therefore inclusive.
    EXPECT_TRUE(buffer.release_until(4, 6, Dropped::note, &dropped));
    EXPECT_EQ(dropped.records, (std::vector<std::string>{"aaa", "bbb"}));
    EXPECT_EQ(contents(buffer), "cc");

    insert(buffer, "dd", 8);
    insert(buffer, "ee", 9);
    insert(buffer, "ff", 10);
    EXPECT_TRUE(insert(buffer, "yyyy", 9.5f)); // drops cc and dd, just enough
    EXPECT_EQ(contents(buffer), "eeyyyyff");
    EXPECT_FALSE(insert(buffer, "123456789", 100)); // larger than the whole area
    EXPECT_EQ(contents(buffer), "eeyyyyff");
}

TEST(TimeOrderedBuffer, RecordLimitDropsTheOldest) {
    TestAllocator allocator;
    TimeOrderedBuffer buffer(allocator, 256, 2, true);
    insert(buffer, "a", 1);
    insert(buffer, "b", 2);
    // The byte area has plenty of room here; the limit of two records is what pushes out a.
    EXPECT_TRUE(insert(buffer, "c", 3));
    EXPECT_EQ(contents(buffer), "bc");
}

TEST(TimeOrderedBuffer, BackThenPopBackTakesThatRecord) {
    TestAllocator allocator;
    TimeOrderedBuffer buffer(allocator, 64, 4, true);
    int tag = 0;
    // The latest record goes in first, so back must choose by time and not by insertion order.
    insert(buffer, "late", 9, &tag);
    insert(buffer, "early", 1);
    const u8* bytes = nullptr;
    u32 size = 0;
    void* user = nullptr;
    f32 time = 0;
    ASSERT_TRUE(buffer.back(&bytes, &size, &user, &time));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), size), "late");
    EXPECT_EQ(user, &tag);
    EXPECT_EQ(time, 9.0f);
    buffer.pop_back();
    EXPECT_EQ(contents(buffer), "early");
    EXPECT_EQ(buffer.used(), 5u);
    buffer.pop_back();
    EXPECT_FALSE(buffer.back(&bytes, &size));
    // Popping an empty buffer must leave the count at 0 and not wrap it round.
    buffer.pop_back();
    EXPECT_EQ(buffer.count(), 0u);
}

TEST(TimeOrderedBuffer, WithoutMemoryEveryInsertFails) {
    TestAllocator allocator;
    allocator.fail = true;
    TimeOrderedBuffer buffer(allocator, 64, 4, true);
    EXPECT_FALSE(insert(buffer, "x", 1));
    // Even a record of no bytes is refused.
    EXPECT_FALSE(insert(buffer, "", 1));
}

} // namespace
} // namespace korvalin
