#include "renderer/core/command_buffer.h"
#include "tests/support/test_allocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace korvalin {
namespace {

struct Written {
    u32 kind;
    u32 payload_size;
    u32 alignment;
    u32 offset;         // where the record starts
    u32 size;           // the record's size
    u32 payload_offset; // from the record's start
};

TEST(CommandBuffer, RecordsAlignTheirPayloadAndTheReaderStepsOverEach) {
    test::TestAllocator allocator;
    CommandBuffer buffer(allocator, 256);
    // Each record starts at the previous end rounded up to 4; the payload at the alignment asked.
    const std::vector<Written> records = {
        {1, 4, 8, 0, 20, 16},   // no padding
        {2, 0, 16, 20, 28, 28}, // an empty payload still takes a header, here padded to 48
        {3, 5, 4, 48, 21, 16},  // ends at 69: the next record starts at 72
        {4, 8, 16, 72, 32, 24},
    };
    for (const Written& w : records) {
        std::vector<u8> payload(w.payload_size, u8(w.kind));
        u8* at = buffer.write_record(w.kind, payload.data(), w.payload_size, w.alignment);
        EXPECT_EQ(at, buffer.data() + w.offset + w.payload_offset) << w.kind;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % w.alignment, 0u) << w.kind;
    }
    EXPECT_EQ(buffer.size(), 104u);

    CommandRecord record;
    for (const Written& w : records) {
        ASSERT_TRUE(buffer.next_record(record));
        EXPECT_EQ(record.kind, w.kind);
        EXPECT_EQ(record.offset, w.offset);
        EXPECT_EQ(record.size, w.size);
        EXPECT_EQ(record.payload_size, w.payload_size);
        for (u32 i = 0; i < w.payload_size; ++i)
            EXPECT_EQ(record.payload[i], u8(w.kind));
    }
    EXPECT_FALSE(buffer.next_record(record));
    buffer.rewind();
    ASSERT_TRUE(buffer.next_record(record));
    EXPECT_EQ(record.kind, 1u);
}

struct GrowLog {
    std::vector<u32> needed;
    std::vector<u32> capacity_then;
    CommandBuffer* buffer;
};

TEST(CommandBuffer, GrowsOnceToTwicePlusTenAndKeepsEveryByte) {
    test::TestAllocator allocator;
    CommandBuffer buffer(allocator, 1024);
    GrowLog log{{}, {}, &buffer};
    buffer.set_grow_callback(
        [](void* user, u32 needed) {
            auto* l = static_cast<GrowLog*>(user);
            l->needed.push_back(needed);
            l->capacity_then.push_back(l->buffer->capacity());
        },
        &log);
    u32 first = 0xA1B2C3D4;
    buffer.write_record(7, &first, sizeof(first), 8);
    u32 before = buffer.size(); // 20

    // A 2000-byte record after the first needs 2020 bytes: 2 x 1024 + 10 covers it.
    std::vector<u8> big(2000 - 16, 0x5A);
    buffer.write_record(8, big.data(), u32(big.size()), 4);
    ASSERT_EQ(log.needed, std::vector<u32>{before + 2000});
    EXPECT_EQ(log.capacity_then, std::vector<u32>{1024}); // called before the reallocation
    EXPECT_EQ(buffer.capacity(), 2058u);
    EXPECT_EQ(allocator.live_blocks, 1u);

    CommandRecord record;
    ASSERT_TRUE(buffer.next_record(record));
    u32 read;
    std::memcpy(&read, record.payload, sizeof(read));
    EXPECT_EQ(read, first);
    ASSERT_TRUE(buffer.next_record(record));
    EXPECT_EQ(record.size, 2000u);
    EXPECT_EQ(std::vector<u8>(record.payload, record.payload + record.payload_size), big);

    // A record larger than twice the capacity grows to exactly what it needs.
    std::vector<u8> huge(10000, 1);
    u32 end = buffer.size() + 16 + 10000;
    buffer.write_record(9, huge.data(), u32(huge.size()), 4);
    EXPECT_EQ(buffer.capacity(), end);

    buffer.clear();
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.capacity(), end);
    EXPECT_FALSE(buffer.next_record(record));
}

} // namespace
} // namespace korvalin
