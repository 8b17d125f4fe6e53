/*
 * Checks the bit stream from both sides: fixed tables pin the exact bytes a sequence of writes
 * leaves, and the read tests take such bytes apart again. Bits fill each byte from the lowest up,
 * while u16 values start on a byte boundary with the high byte first, so a writer flushes and a
 * reader aligns before them. Overflow is a state that stays set until the next init, and tests
 * look at it after the calls rather than at each one. Two seeded tests then mix random fields, one
 * as a round trip and one against a plain bit-by-bit model.
 */
#include "network/bit_stream.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace korvalin {
namespace {

using Bytes = std::vector<u8>;

// One write of a case. The width has no meaning for u16_value and flush, and flush ignores the
// value too.
struct Field {
    enum Kind { bits, varint, u16_value, flush } kind;
    u32 value;
    u32 width;
};

// A buffer size, the writes to make in it, and what must come out: the bytes counted as used and
// whether the stream overflowed.
struct WriteCase {
    const char* name;
    u32 size;
    std::vector<Field> fields;
    Bytes stored;
    bool overflow;
};

// Writes the fields into a buffer of the case's size (filled with 0xEE, so unwritten bytes show)
// and gives back the bytes used.
Bytes write_fields(const WriteCase& c, bool& overflow) {
    // Four bytes more than the stream is told of, so a write just past its end lands in the
    // buffer, where the check below finds it.
    Bytes buffer(c.size + 4, 0xEE);
    BitStream stream;
    stream.init(buffer.data(), c.size);
    for (const Field& field : c.fields) {
        switch (field.kind) {
        case Field::bits: stream.write_bits(field.value, field.width); break;
        case Field::varint: stream.write_varint(field.value, field.width); break;
        case Field::u16_value: stream.write_u16(u16(field.value)); break;
        case Field::flush: stream.flush(); break;
        }
    }
    overflow = stream.overflowed();
    EXPECT_EQ(buffer[c.size], 0xEE) << "wrote past the end";
    // Bytes that are not full count as used only after a flush, so a case whose fields do not end
    // on a byte boundary has to flush last.
    return Bytes(buffer.begin(), buffer.begin() + stream.bytes_used());
}

// A bit write that does not fit keeps the whole bytes that do, while a u16 is stored whole or not
// at all. After the first overflow nothing more is stored, even if it would fit: with 3 bytes, the
// second u16 fails and the 8 bits after it are dropped despite the free byte.
TEST(BitStream, WritesLayBitsLeastSignificantFirstAndBytesBigEndian) {
    // In the first case 0x123 starts at bit 1, giving 0x246: 0x46 in the first byte and 2 in the
    // second, where the next field's 1 adds bit 15 and makes 0x82. A varint goes out in groups of
    // a continuation bit and up to 7 value bits, lowest first. 300 is 0x2C with 2 above it, so its
    // bytes are 0x2C * 2 + 1 = 0x59 and 2 * 2 = 0x04. The last group is cut to the width: 32 bits
    // need 4 * 8 + 1 + 4 = 37.
    const std::vector<WriteCase> cases = {
        {"mixed widths fill seven bytes", 16,
         {{Field::bits, 0, 1}, {Field::bits, 0x123, 14}, {Field::bits, 1, 14},
          {Field::bits, 5, 11}, {Field::bits, 0xABC, 16}},
         {0x46, 0x82, 0x00, 0xA0, 0x00, 0xBC, 0x0A}, false},
        {"three bits then a flush", 4, {{Field::bits, 5, 3}, {Field::flush, 0, 0}}, {0x05}, false},
        {"nine bits into one byte keep the first", 1,
         {{Field::bits, 0x1FF, 9}, {Field::flush, 0, 0}}, {0xFF}, true},
        {"a value across the end stores the bytes that fit", 2,
         {{Field::bits, 0xF, 4}, {Field::bits, 0xABCD, 16}, {Field::flush, 0, 0}}, {0xDF, 0xBC},
         true},
        {"u16 big-endian", 4, {{Field::u16_value, 0x1234, 0}}, {0x12, 0x34}, false},
        {"u16 with one byte left is dropped whole", 1, {{Field::u16_value, 0x1234, 0}}, {}, true},
        {"varint 300 in 32 bits", 4, {{Field::varint, 300, 32}, {Field::flush, 0, 0}},
         {0x59, 0x04}, false},
        {"varint of width 4 takes 5 bits", 4,
         {{Field::varint, 5, 4}, {Field::bits, 1, 3}, {Field::flush, 0, 0}}, {0x0A | 0x20}, false},
        {"widest varint takes 37 bits", 8, {{Field::varint, 0xFFFFFFFF, 32}, {Field::flush, 0, 0}},
         {0xFF, 0xFF, 0xFF, 0xFF, 0x1E}, false},
        {"a write that would fit after an overflow is dropped too", 3,
         {{Field::u16_value, 0xAAAA, 0}, {Field::u16_value, 0xBBBB, 0}, {Field::bits, 1, 8}},
         {0xAA, 0xAA}, true},
    };
    for (const WriteCase& c : cases) {
        bool overflow = false;
        EXPECT_EQ(write_fields(c, overflow), c.stored) << c.name;
        EXPECT_EQ(overflow, c.overflow) << c.name;
    }
}

TEST(BitStream, ReadsGiveBackWhatWasWrittenAndOverflowPastTheEnd) {
    // The seven bytes of the mixed widths above, then varint 300, then the u16 0x1234.
    u8 bytes[] = {0x46, 0x82, 0x00, 0xA0, 0x00, 0xBC, 0x0A, 0x59, 0x04, 0x12, 0x34};
    BitStream stream;
    stream.init(bytes, sizeof bytes);
    EXPECT_EQ(stream.read_bits(1), 0u);
    EXPECT_EQ(stream.read_bits(14), 0x123u);
    EXPECT_EQ(stream.read_bits(14), 1u);
    EXPECT_EQ(stream.read_bits(11), 5u);
    EXPECT_EQ(stream.read_bits(16), 0xABCu);
    EXPECT_EQ(stream.read_varint(32), 300u);
    // The fields so far take 56 + 16 = 72 bits, exactly 9 bytes, so aligning here must not skip
    // anything.
    stream.align();
    EXPECT_EQ(stream.read_u16(), 0x1234u);
    EXPECT_FALSE(stream.overflowed());
    EXPECT_EQ(stream.bytes_left(), 0u);
    stream.read_u8();
    EXPECT_TRUE(stream.overflowed());

    BitStream empty;
    // With size 0 the read has to fail before it touches the null pointer.
    empty.init(nullptr, 0);
    empty.read_bits(8);
    EXPECT_TRUE(empty.overflowed());

    // A read across the end overflows; the bits before it were read whole.
    stream.init(bytes, 2);
    // The low 12 bits of 0x8246. Four bits are left after it, too few for the 8 asked for next.
    EXPECT_EQ(stream.read_bits(12), 0x246u);
    // The stream had overflowed before this init, so this also shows that init clears the state.
    EXPECT_FALSE(stream.overflowed());
    stream.read_bits(8);
    EXPECT_TRUE(stream.overflowed());

    // Aligning drops the rest of a loaded byte; byte reads go on after it.
    u8 two[] = {0xFF, 0x7E};
    stream.init(two, 2);
    EXPECT_EQ(stream.read_bits(3), 7u);
    stream.align();
    EXPECT_EQ(stream.read_u8(), 0x7Eu);
    // Filled with 1 so that the 0 below can only come from the failed read.
    u8 copy[2] = {1, 1};
    stream.read_bytes(copy, 2);
    EXPECT_TRUE(stream.overflowed());
    EXPECT_EQ(copy[0], 0u); // a failed read hands out no stale bytes
}

TEST(BitStream, SkipPastTheEndOverflowsAndStopsAtTheEnd) {
    u8 bytes[4] = {};
    BitStream stream;
    stream.init(bytes, 4);
    stream.skip(3);
    EXPECT_EQ(stream.bytes_used(), 3u);
    EXPECT_FALSE(stream.overflowed());
    // One byte is left, so the skip overflows and moves to the end, 4, instead of staying at 3 or
    // going on to 5.
    stream.skip(2);
    EXPECT_TRUE(stream.overflowed());
    EXPECT_EQ(stream.bytes_used(), 4u);
    EXPECT_EQ(stream.bytes_left(), 0u);
}

TEST(BitStream, VarintContinuingPastItsWidthIsMalformed) {
    // Width 8: a group of 7 bits, then a last group of 1 bit whose continuation bit is set.
    BitStream writer;
    u8 bytes[4] = {};
    writer.init(bytes, 4);
    writer.write_bits(1, 1);
    writer.write_bits(0x7F, 7);
    writer.write_bits(1, 1); // continuation where the width allows no further group
    writer.write_bits(1, 1);
    // These bits make sure a further group could be read, so the overflow comes from the forbidden
    // continuation and not from running out of data.
    writer.write_bits(0x7F, 7);
    writer.flush();
    BitStream reader;
    reader.init(bytes, 4);
    reader.read_varint(8);
    EXPECT_TRUE(reader.overflowed());
}

// Seeded round trip: random fields of every kind, read back in order.
TEST(BitStream, RandomFieldsRoundTrip) {
    // The fixed seed gives the same fields on each run, so a failure can be repeated.
    std::mt19937 random(83);
    for (int round = 0; round < 50; ++round) {
        struct Written {
            int kind;
            u32 value;
            u32 width;
        };
        std::vector<Written> written;
        // Ample room: 100 fields of at most 37 bits take under 500 bytes, so an overflow would be
        // an error of the stream.
        std::vector<u8> buffer(2048);
        BitStream writer;
        writer.init(buffer.data(), u32(buffer.size()));
        for (int i = 0; i < 100; ++i) {
            int kind = int(random() % 3);
            u32 width = 1 + random() % 32;
            // Keeps the value within its width. Width 32 is handled apart because shifting a
            // 32-bit value by 32 is undefined.
            u32 value = u32(random()) & (width == 32 ? 0xFFFFFFFFu : (1u << width) - 1);
            if (kind == 2) {
                // A u16 needs a byte boundary. The reader must align at the same place, or all
                // later fields would be read shifted.
                writer.flush();
                writer.write_u16(u16(value));
            } else if (kind == 1) {
                writer.write_varint(value, width);
            } else {
                writer.write_bits(value, width);
            }
            written.push_back({kind, value, width});
        }
        writer.flush();
        ASSERT_FALSE(writer.overflowed());
        BitStream reader;
        // The reader gets just the bytes used, so reading more than was written would overflow.
        reader.init(buffer.data(), writer.bytes_used());
        for (const Written& w : written) {
            u32 read;
            if (w.kind == 2) {
                reader.align();
                read = reader.read_u16();
                // The writer cut the value to 16 bits, while the list holds it in full.
                ASSERT_EQ(read, w.value & 0xFFFF);
                continue;
            }
            read = w.kind == 1 ? reader.read_varint(w.width) : reader.read_bits(w.width);
            ASSERT_EQ(read, w.value) << "kind " << w.kind << " width " << w.width;
        }
        EXPECT_FALSE(reader.overflowed());
    }
}

// Bit fields and aligned u16s against a bit-by-bit reference, in a buffer large enough for the
// whole-word stores and in one of the exact size, whose last bytes go byte by byte.
TEST(BitStream, EveryWritePathLaysTheSameBits) {
    std::mt19937 random(102);
    for (int round = 0; round < 20; ++round) {
        Bytes expected;
        u32 bit = 0;
        // The model: bit counts on over all fields, a new byte is added whenever it reaches a
        // multiple of 8, and the value's lowest bit goes first.
        auto put = [&](u32 value, u32 width) {
            for (u32 i = 0; i < width; ++i, ++bit) {
                if (bit % 8 == 0)
                    expected.push_back(0);
                expected.back() |= u8(((value >> i) & 1) << (bit % 8));
            }
        };
        std::vector<std::pair<u32, u32>> fields; // width 0: an aligned u16
        for (int i = 0; i < 60; ++i) {
            // About one field in six is an aligned u16, which breaks up the bit runs at changing
            // offsets.
            u32 width = random() % 6 == 0 ? 0 : 1 + random() % 32;
            u32 value = u32(random()) & (width == 0 ? 0xFFFFu : width == 32 ? ~0u : (1u << width) - 1);
            fields.push_back({width, value});
            if (width == 0) {
                // Up to the next byte boundary: 13 becomes 16, and 16 stays. The skipped bits are
                // 0 in the model, so the flush must leave them 0 as well.
                bit = (bit + 7) / 8 * 8;
                // High byte first, since putting all 16 bits at once would store the low byte
                // first.
                put(value >> 8, 8);
                put(value & 0xFF, 8);
            } else {
                put(value, width);
            }
        }
        for (u32 size : {u32(expected.size()) + 64, u32(expected.size())}) {
            Bytes buffer(size, 0xEE);
            BitStream writer;
            writer.init(buffer.data(), size);
            for (auto [width, value] : fields) {
                if (width == 0) {
                    writer.flush();
                    writer.write_u16(u16(value));
                } else {
                    writer.write_bits(value, width);
                }
            }
            writer.flush();
            // In the exact size too: filling the buffer to its last bit is not an overflow.
            ASSERT_FALSE(writer.overflowed());
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + writer.bytes_used()), expected);
        }
    }
}

} // namespace
} // namespace korvalin
