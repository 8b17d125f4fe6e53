#include "renderer/core/command_ring.h"
#include "tests/support/test_allocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace korvalin {
namespace {

// A record of a given size whose payload words carry its id.
struct Record {
    explicit Record(u32 size, u32 id = 0) : bytes(size, 0) {
        RenderCommand header{id, size};
        std::memcpy(bytes.data(), &header, sizeof(header));
        for (u32 at = 8; at + 4 <= size; at += 4)
            std::memcpy(bytes.data() + at, &id, 4);
    }
    const RenderCommand* command() const {
        return reinterpret_cast<const RenderCommand*>(bytes.data());
    }
    std::vector<u8> bytes;
};

struct Ring {
    explicit Ring(u32 capacity) : ring(allocator, capacity, "test ring") {}
    test::TestAllocator allocator;
    CommandRing ring;
    alignas(16) u8 scratch[CommandRing::max_record_size];

    // The next record's opcode and size; false when the ring is empty.
    bool read(u32& opcode, u32& size) {
        auto* out = reinterpret_cast<RenderCommand*>(scratch);
        if (!ring.read(out))
            return false;
        opcode = out->opcode;
        size = out->size;
        return true;
    }
    // Writes and reads back one record of size, moving both positions past it.
    void advance(u32 size) {
        ASSERT_TRUE(ring.write(Record(size).command()));
        u32 opcode, read_size;
        ASSERT_TRUE(read(opcode, read_size));
    }
};

TEST(CommandRing, RecordsFitOnlyWhenTheyEndStrictlyBeforeTheEndOrTheReader) {
    struct Case {
        const char* name;
        u32 skip; // a record written and read first, to place both positions
        u32 size; // the record under test
        bool written;
        u32 write_after; // offset of the write position afterwards
    };
    // Capacity 128. After a skip of s bytes both positions are at 8 + s.
    const Case cases[] = {
        {"ends one byte before the end: in place", 60, 51, true, 127},
        {"ends exactly at the end: wraps to the start", 60, 52, true, 52},
        {"ends at the end, the reader too near the start: fails", 40, 72, false, 48},
    };
    for (const Case& c : cases) {
        Ring r(128);
        r.advance(c.skip);
        EXPECT_EQ(r.ring.write(Record(c.size, 5).command()), c.written) << c.name;
        EXPECT_EQ(r.ring.write_offset(), c.write_after) << c.name;
        u32 opcode, size;
        EXPECT_EQ(r.read(opcode, size), c.written) << c.name;
        if (c.written) {
            // The reader follows the link word, wherever the record went.
            EXPECT_EQ(opcode, 5u) << c.name;
            EXPECT_EQ(size, c.size) << c.name;
            EXPECT_EQ(std::memcmp(r.scratch, Record(c.size, 5).bytes.data(), c.size), 0) << c.name;
            EXPECT_EQ(r.ring.read_offset(), r.ring.write_offset()) << c.name;
        }
    }
}

TEST(CommandRing, AWriterBehindTheReaderDoesNotWrapAgain) {
    Ring r(128);
    ASSERT_TRUE(r.ring.write(Record(40, 1).command())); // link at 0, record 8..48
    ASSERT_TRUE(r.ring.write(Record(40, 2).command())); // link at 48, record 56..96
    u32 opcode, size;
    ASSERT_TRUE(r.read(opcode, size));                  // the reader at 48
    ASSERT_TRUE(r.ring.write(Record(32, 3).command())); // no room to the end: wraps to 0..32
    EXPECT_EQ(r.ring.write_offset(), 32u);

    // 12 bytes and a link word do not fit between 32 and the reader at 48, and the writer does
    // not wrap past the reader, though a wrap would find 48 free bytes at the start.
    EXPECT_FALSE(r.ring.write(Record(12, 4).command()));
    EXPECT_EQ(r.ring.write_offset(), 32u);
    std::vector<u32> order;
    ASSERT_TRUE(r.read(opcode, size)); // the reader at 96: now there is room before it
    order.push_back(opcode);
    ASSERT_TRUE(r.ring.write(Record(12, 4).command()));
    while (r.read(opcode, size))
        order.push_back(opcode);
    EXPECT_EQ(order, (std::vector<u32>{2, 3, 4}));
}

TEST(CommandRing, APostIntoAFullRingWaitsUntilTheReaderHasDrainedIt) {
    Ring r(256);
    u32 filled = 0;
    while (r.ring.write(Record(24, filled).command()))
        ++filled;
    ASSERT_GT(filled, 3u);
    EXPECT_FALSE(r.ring.idle().wait_timeout(0));
    EXPECT_TRUE(r.ring.work().wait_timeout(0));

    std::thread poster([&] { r.ring.post(Record(24, 1000).command()); });
    // Once the poster has found no room, it may write only after the ring was emptied.
    r.ring.stalls().wait(0);
    std::vector<u32> order;
    u32 opcode, size;
    while (r.read(opcode, size))
        order.push_back(opcode);
    poster.join();
    ASSERT_TRUE(r.read(opcode, size));
    order.push_back(opcode);
    EXPECT_FALSE(r.read(opcode, size));

    std::vector<u32> expected;
    for (u32 i = 0; i < filled; ++i)
        expected.push_back(i);
    expected.push_back(1000);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(r.ring.stalls().load(), 1u);
    EXPECT_TRUE(r.ring.idle().wait_timeout(0));
    EXPECT_FALSE(r.ring.work().wait_timeout(0));
}

TEST(CommandRingDeathTest, ARecordNoEmptyRingCouldTakeEndsTheProcess) {
    Ring r(128);
    EXPECT_DEATH(r.ring.post(Record(64, 9).command()), "does not fit the ring");
}

} // namespace
} // namespace korvalin
