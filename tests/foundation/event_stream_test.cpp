#include "foundation/io/event_stream.h"
#include "tests/support/test_allocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace korvalin {
namespace {

u32 u32_at(const PodArray<u8>& bytes, u32 offset) {
    u32 value;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

TEST(EventStream, RecordsFollowEachOtherWithTheirHeaders) {
    test::TestAllocator allocator;
    EventStream stream(allocator);
    const char first[3] = {'a', 'b', 'c'};
    const u64 second = 0x0807060504030201ull;
    ASSERT_TRUE(stream.post(first, 0x11, 3));
    // The header counts the extra bytes the poster appends after the payload.
    ASSERT_TRUE(stream.post(&second, 0x22, 8, 4));
    const u8 extra[4] = {9, 9, 9, 9};
    for (u8 byte : extra)
        stream.bytes.push_back(byte);

    ASSERT_EQ(stream.bytes.size(), 8u + 3u + 8u + 8u + 4u);
    EXPECT_EQ(u32_at(stream.bytes, 0), 3u);
    EXPECT_EQ(u32_at(stream.bytes, 4), 0x11u);
    EXPECT_EQ(std::memcmp(stream.bytes.data() + 8, first, 3), 0);
    // A reader finds the next record at payload start + payload size.
    u32 next = 8 + u32_at(stream.bytes, 0);
    EXPECT_EQ(u32_at(stream.bytes, next), 12u);
    EXPECT_EQ(u32_at(stream.bytes, next + 4), 0x22u);
    EXPECT_EQ(std::memcmp(stream.bytes.data() + next + 8, &second, 8), 0);
    EXPECT_EQ(next + 8 + u32_at(stream.bytes, next), stream.bytes.size());
}

TEST(EventStream, RecordThatCannotBeHeldIsNotAppended) {
    test::TestAllocator allocator;
    EventStream stream(allocator);
    const u32 payload = 7;
    ASSERT_TRUE(stream.post(&payload, 1, 4));
    const u32 size = stream.bytes.size();
    // A growth the allocator refuses.
    allocator.fail = true;
    std::vector<u8> large(4096);
    EXPECT_FALSE(stream.post(large.data(), 2, u32(large.size())));
    allocator.fail = false;
    EXPECT_FALSE(stream.post(&payload, 3, 4, 0xfffffffeu)); // the header's size cannot count it
    EXPECT_EQ(stream.bytes.size(), size);
    EXPECT_EQ(u32_at(stream.bytes, 0), 4u);
}

} // namespace
} // namespace korvalin
