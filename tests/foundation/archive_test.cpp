/*
 * Exercises binary reading and writing over memory streams, the hash map and font table readers
 * built on InputArchive, and the SharedHandle that owns the streams. Most tests lay out bytes by
 * hand, wrap them in an ArchiveOver and read them back, with swap set for big-endian data. Lists
 * start with a 32-bit count. The rule checked throughout is that a read the data cannot satisfy
 * gives zeros or an empty container and marks the archive as failed. The SharedHandle tests count
 * destructor runs and live blocks to prove that ownership ends exactly once.
 */
#include "foundation/io/hash_map_reader.h"
#include "foundation/io/input_archive.h"
#include "foundation/io/memory_input_stream.h"
#include "foundation/io/memory_output_stream.h"
#include "foundation/io/output_archive.h"
#include "foundation/math/vector3.h"
#include "foundation/memory/memory_globals.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_allocator.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvalin {
namespace {

// An archive over a copy of bytes, through a memory stream owned by the handle.
struct ArchiveOver {
    // An archive_size of ~0 stands for the size of the data. A larger value makes the archive
    // claim more than the stream holds.
    explicit ArchiveOver(std::vector<u8> data, u64 archive_size = ~0ull) : bytes(std::move(data)) {
        auto* stream = make_object<MemoryInputStream>(allocator, bytes.data(), bytes.size());
        archive = InputArchive(SharedHandle<InputStream>::adopt(allocator, stream), 0,
                               archive_size == ~0ull ? bytes.size() : archive_size);
    }
    // The field order matters: members are destroyed in reverse, so the archive lets go of its
    // stream while the allocator and the bytes still exist.
    std::vector<u8> bytes;
    test::TestAllocator allocator;
    InputArchive archive;
};

TEST(InputArchive, SwapReversesMultiByteValuesOnly) {
    const std::vector<u8> data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    struct Case {
        bool swap;
        u32 first_u32;
        u16 first_u16;
        u64 first_u64;
    };
    // The unswapped values assume a little-endian machine: the bytes 01 02 read as a u16 give
    // 0x0201, and 0x0102 with swap.
    for (const Case& c : {Case{false, 0x04030201u, 0x0201, 0x0807060504030201ull},
                          Case{true, 0x01020304u, 0x0102, 0x0102030405060708ull}}) {
        SCOPED_TRACE(c.swap);
        ArchiveOver over(data);
        over.archive.swap = c.swap;
        EXPECT_EQ(over.archive.read_u32(), c.first_u32);
        // Going back to the start lets each width read the same leading bytes.
        over.archive.position = 0;
        EXPECT_EQ(over.archive.read_value<u16>(), c.first_u16);
        over.archive.position = 0;
        EXPECT_EQ(over.archive.read_value<u64>(), c.first_u64);
        over.archive.position = 0;
        EXPECT_EQ(over.archive.read_value<u8>(), 0x01);
        EXPECT_FALSE(over.archive.failed());
    }
}

TEST(InputArchive, StringsAndArraysSwapTheirCountsButNotTheirBytes) {
    // Holds the string length 3 and its three characters without a NUL, the count 2 with the
    // elements 1 and 2, and a string of length 0. Without swap the first length would read as
    // 0x03000000.
    ArchiveOver over({0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0});
    over.archive.swap = true;
    String text(default_allocator());
    ASSERT_TRUE(over.archive.read_string(text));
    EXPECT_EQ(text, "abc");
    PodArray<u32> values(default_allocator());
    ASSERT_TRUE(over.archive.read_array(values));
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], 1u);
    EXPECT_EQ(values[1], 2u);
    // A string of length 0 is only its NUL.
    ASSERT_TRUE(over.archive.read_string(text));
    EXPECT_EQ(text.size(), 1u);
    EXPECT_EQ(text, "");
}

TEST(InputArchive, TwoArchivesOverOneStreamReadInTurns) {
    ArchiveOver over({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0});
    // Starts at byte 8 of the same stream and covers 8 bytes. Each archive keeps its own position,
    // so the alternating reads must give 1, 3, 2, 4 wherever the other left the stream.
    InputArchive second(over.archive.stream, 8, 8);
    EXPECT_EQ(over.archive.stream.count(), 2);
    EXPECT_EQ(over.archive.read_u32(), 1u);
    EXPECT_EQ(second.read_u32(), 3u);
    EXPECT_EQ(over.archive.read_u32(), 2u);
    EXPECT_EQ(second.read_u32(), 4u);
    EXPECT_EQ(second.read_u32(), 0u); // past its 8 bytes
    EXPECT_TRUE(second.failed());
    // The error belongs to the archive that ran out, not to the shared stream.
    EXPECT_FALSE(over.archive.failed());
}

// Lengths and counts come from the data: none may reach past the bytes that are there.
TEST(InputArchive, DamagedRecordsFailWithoutReadingPastTheData) {
    struct Case {
        const char* name;
        std::vector<u8> data;
        u64 archive_size; // ~0: the data's size
        int reader;       // 0 string, 1 u32 array, 2 byte array, 3 u32 then u32
    };
    // The sizes are picked to overflow 32-bit arithmetic: 0xffffffff plus one for the NUL is 0,
    // and so is 0x40000000 elements times 4 bytes, so a bounds check made on such a result would
    // pass. With an archive size of 100 over 6 bytes, the archive's own limit cannot catch the
    // error and the short read has to.
    const Case cases[] = {
        {"string length that wraps", {0xff, 0xff, 0xff, 0xff, 'a'}, ~0ull, 0},
        {"string longer than the data", {9, 0, 0, 0, 'a', 'b'}, ~0ull, 0},
        {"count beyond the data", {0, 0, 0, 0x40, 1, 2, 3, 4}, ~0ull, 1},
        {"byte count beyond the data", {5, 0, 0, 0, 1, 2, 3, 4}, ~0ull, 2},
        {"truncated value", {1, 0, 0, 0, 2, 0}, ~0ull, 3},
        {"stream shorter than the archive", {1, 0, 0, 0, 2, 0}, 100, 3},
        {"empty data", {}, ~0ull, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        ArchiveOver over(c.data, c.archive_size);
        // Starts with text in it, so that the empty result proves the failed read cleared it.
        String text(default_allocator(), "old");
        PodArray<u32> values(default_allocator());
        PodArray<u8> bytes(default_allocator());
        switch (c.reader) {
        case 0:
            EXPECT_FALSE(over.archive.read_string(text));
            EXPECT_EQ(text, "");
            break;
        case 1:
            EXPECT_FALSE(over.archive.read_array(values));
            EXPECT_EQ(values.size(), 0u);
            break;
        case 2:
            EXPECT_FALSE(over.archive.read_array(bytes));
            EXPECT_EQ(bytes.size(), 0u);
            break;
        case 3:
            // The first value is whole and must still arrive; only two of the second one's four
            // bytes exist.
            EXPECT_EQ(over.archive.read_u32(), 1u);
            EXPECT_EQ(over.archive.read_u32(), 0u); // the part that was there is not handed out
            break;
        }
        EXPECT_TRUE(over.archive.failed());
        EXPECT_TRUE(log.contains("archive: Data ends or is damaged"));
        // The error stays: later reads yield zeros even where data remains.
        over.archive.position = 0;
        EXPECT_EQ(over.archive.read_u32(), 0u);
    }
}

// Big-endian bytes of values of the given widths, for archives read with swap set.
std::vector<u8> big_endian(std::initializer_list<std::pair<u64, int>> values) {
    std::vector<u8> out;
    for (auto [value, bytes] : values)
        for (int i = bytes - 1; i >= 0; --i)
            out.push_back(u8(value >> (8 * i)));
    return out;
}

// Views N elements starting at out as an array reference, which the fixed-size read functions
// take, without copying. out must have at least N elements; fields<3>(out + 2) covers elements 2
// to 4.
template <u32 N> u32 (&fields(u32* out))[N] {
    return *reinterpret_cast<u32(*)[N]>(out);
}

TEST(InputArchive, FixedRecordsReadTheirFieldsInOrderAndFailWhenShort) {
    struct Case {
        const char* name;
        u32 fields;
        std::function<bool(InputArchive&, u32*)> read;
    };
    const Case cases[] = {
        {"pair", 2, [](InputArchive& a, u32* out) { return a.read_u32_pair(fields<2>(out)); }},
        {"vector3", 3,
         [](InputArchive& a, u32* out) {
             // The nines make sure that zeros after a failed read come from the reader. The floats
             // are then copied as raw bits, so this case can be compared as u32 like the others.
             Vector3 v{9, 9, 9};
             bool read = a.read_vector3(v);
             std::memcpy(out, &v, sizeof v);
             return read;
         }},
        {"four", 4, [](InputArchive& a, u32* out) { return a.read_four_u32(fields<4>(out)); }},
        {"five", 5,
         [](InputArchive& a, u32* out) {
             return a.read_five_u32(fields<2>(out), fields<3>(out + 2));
         }},
        {"six", 6, [](InputArchive& a, u32* out) { return a.read_six_u32(fields<6>(out)); }},
        {"seven", 7, [](InputArchive& a, u32* out) { return a.read_seven_u32(fields<7>(out)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> data;
        for (u32 i = 1; i <= c.fields; ++i) {
            // Field i carries i in its top and bottom bytes, so the third is 0x03000003 and a
            // field read into the wrong place shows.
            std::vector<u8> field = big_endian({{0x01000000u * i + i, 4}});
            data.insert(data.end(), field.begin(), field.end());
        }
        {
            ArchiveOver over(data);
            over.archive.swap = true;
            u32 out[7] = {};
            EXPECT_TRUE(c.read(over.archive, out));
            for (u32 i = 0; i < c.fields; ++i)
                EXPECT_EQ(out[i], 0x01000000u * (i + 1) + (i + 1)) << "field " << i;
            EXPECT_FALSE(over.archive.failed());
        }
        {
            // One byte short: the whole record reads as zeros and the archive is failed.
            test::LogCapture log;
            data.pop_back();
            ArchiveOver over(data);
            over.archive.swap = true;
            u32 out[7];
            // Filled with a pattern so that the zeros expected below must have been written by the
            // failed read.
            std::memset(out, 0xaa, sizeof out);
            EXPECT_FALSE(c.read(over.archive, out));
            for (u32 i = 0; i < c.fields; ++i)
                EXPECT_EQ(out[i], 0u) << "field " << i;
            EXPECT_TRUE(over.archive.failed());
        }
    }
}

TEST(InputArchive, ArchiveWithoutStreamFailsEveryRead) {
    InputArchive archive;
    // A nonzero start shows that a failed read clears its destination.
    u8 byte = 7;
    EXPECT_FALSE(archive.read(&byte, 1));
    EXPECT_EQ(byte, 0);
    EXPECT_TRUE(archive.failed());
}

TEST(InputArchive, ArraysOfRecordsUseTheElementReader) {
    // Needs a constructor taking an allocator because its list has to be given one.
    struct Record {
        u32 id;
        PodArray<u32> list;
        explicit Record(Allocator& allocator) : list(allocator) {}
    };
    // In 32-bit values: the count 2, then id 7 with the one-element list 5, then id 8 with an
    // empty list.
    ArchiveOver over({2, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0});
    Array<Record> records(default_allocator());
    // The result of the list read covers the id as well, since an archive that has failed keeps
    // failing.
    auto read_record = [](InputArchive& archive, Record& record) {
        record.id = archive.read_u32();
        return archive.read_array(record.list);
    };
    // 8 is the least a record can occupy, 4 bytes of id and 4 of list count, and is what the count
    // is checked against. The damaged data below claims 100 records, at least 800 bytes, with 4
    // bytes left.
    ASSERT_TRUE(over.archive.read_array(records, 8, read_record));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].id, 7u);
    ASSERT_EQ(records[0].list.size(), 1u);
    EXPECT_EQ(records[0].list[0], 5u);
    EXPECT_EQ(records[1].id, 8u);
    EXPECT_EQ(records[1].list.size(), 0u);

    // A count that the minimum element size cannot fit is refused before anything is made.
    ArchiveOver damaged({100, 0, 0, 0, 7, 0, 0, 0});
    EXPECT_FALSE(damaged.archive.read_array(records, 8, read_record));
    // The two records from the first read are gone too: a refused count leaves the array empty.
    EXPECT_EQ(records.size(), 0u);
}

TEST(InputArchive, ObjectTableStartsAtIndexOne) {
    InputArchive archive;
    int a = 0, b = 0;
    // Index 0 means no object and stays null even after objects have been added.
    EXPECT_EQ(archive.object(0), nullptr);
    EXPECT_EQ(archive.add_object(&a), 1u);
    EXPECT_EQ(archive.add_object(&b), 2u);
    EXPECT_EQ(archive.object(0), nullptr);
    EXPECT_EQ(archive.object(1), &a);
    EXPECT_EQ(archive.object(2), &b);
    EXPECT_EQ(archive.object(3), nullptr); // an index from damaged data
}

TEST(OutputArchive, WritesSwappedWhenAskedAndReadsBack) {
    test::TestAllocator allocator;
    for (bool swap : {false, true}) {
        // The raw pointer is kept to inspect the stream after the handle has taken ownership; it
        // is valid only while out holds the stream.
        auto* stream = make_object<MemoryOutputStream>(allocator, allocator);
        OutputArchive out(SharedHandle<OutputStream>::adopt(allocator, stream));
        out.swap = swap;
        out.write_value<u32>(0x01020304u);
        out.write_value<f32>(1.5f);
        out.write("xy", 2);
        // Flushed before the length is taken, so that the copied bytes are complete.
        EXPECT_TRUE(out.flush());
        std::vector<u8> bytes(stream->length());
        stream->copy_to(bytes.data());
        EXPECT_EQ(bytes[0], swap ? 0x01 : 0x04);

        ArchiveOver in(bytes);
        in.archive.swap = swap;
        EXPECT_EQ(in.archive.read_u32(), 0x01020304u);
        EXPECT_EQ(in.archive.read_value<f32>(), 1.5f);
        // Raw bytes keep their order whatever swap says, so 'x' comes first in both passes.
        EXPECT_EQ(in.archive.read_value<u8>(), 'x');
    }
    // Both passes must have freed their stream, its buffer and its count.
    EXPECT_EQ(allocator.live_blocks, 0u);
}

TEST(ReadU32HashMap, FillsTheMapFromPairs) {
    {
        ArchiveOver over({0, 0, 0, 0});
        HashMap<u32, u32> map(default_allocator());
        EXPECT_TRUE(read_u32_hash_map(over.archive, map));
        EXPECT_EQ(map.num_buckets(), 26u); // rebuilt even for no pairs
        EXPECT_EQ(map.size(), 0u);
    }
    {
        // Swapped data; key 7 comes twice and keeps its later value.
        ArchiveOver over(
            {0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 3});
        over.archive.swap = true;
        HashMap<u32, u32> map(default_allocator());
        map.set(100, 100); // kept
        EXPECT_TRUE(read_u32_hash_map(over.archive, map));
        // Three pairs add only the keys 7 and 9, which with the existing 100 makes three.
        EXPECT_EQ(map.size(), 3u);
        EXPECT_EQ(*map.get(7), 3u);
        EXPECT_EQ(*map.get(9), 2u);
        EXPECT_EQ(*map.get(100), 100u);
    }
    {
        // A count the data cannot hold is refused before any table is built for it.
        ArchiveOver over({0xff, 0xff, 0xff, 0x0f, 1, 0, 0, 0, 2, 0, 0, 0});
        HashMap<u32, u32> map(default_allocator());
        // The count is 0x0fffffff; at 8 bytes a pair that needs almost 2 GB, and 8 bytes follow.
        EXPECT_FALSE(read_u32_hash_map(over.archive, map));
        EXPECT_TRUE(over.archive.failed());
        EXPECT_EQ(map.num_buckets(), 0u);
    }
}

// The floats follow the code point in the data in this order, so one table entry takes 4 + 28 = 32
// bytes.
struct Glyph {
    f32 x, y, width, height, x_offset, y_offset, advance;
};

TEST(FontTableReaders, ReadGlyphsAndKerningPairs) {
    // Swapped data: two glyphs for 'A' (the later is kept) and one for 'V', then one pair (A, V).
    const u64 pair = (u64('A') << 32) | 'V';
    // The count is 3 although only two glyphs remain, because the table counts entries and not
    // distinct keys.
    std::vector<u8> data = big_endian({{3, 4}});
    for (auto [code_point, first] : {std::pair<u32, f32>{'A', 1.0f}, {'A', 10.0f}, {'V', 20.0f}}) {
        std::vector<u8> entry = big_endian({{code_point, 4}});
        for (u32 i = 0; i < 7; ++i) {
            u32 bits;
            // Field i holds first + i, which ties each expected value to one field: the later 'A'
            // starts at 10, so advance, the seventh, is 16, and y_offset of 'V' is 20 + 5 = 25.
            f32 value = first + f32(i);
            std::memcpy(&bits, &value, 4);
            std::vector<u8> field = big_endian({{bits, 4}});
            entry.insert(entry.end(), field.begin(), field.end());
        }
        data.insert(data.end(), entry.begin(), entry.end());
    }
    u32 amount_bits;
    const f32 amount = -1.5f;
    std::memcpy(&amount_bits, &amount, 4);
    // The key is written as a single 8-byte value, so the half holding 'A' comes first in the data
    // and swap has to reverse all eight bytes together.
    std::vector<u8> kerning_data = big_endian({{1, 4}, {pair, 8}, {amount_bits, 4}});
    data.insert(data.end(), kerning_data.begin(), kerning_data.end());

    ArchiveOver over(data);
    over.archive.swap = true;
    HashMap<u32, Glyph> glyphs(default_allocator());
    HashMap<u64, f32, KeyBytesHash> kerning(default_allocator());
    // The kerning table starts where the glyph table ends, so the order of these calls is fixed.
    // No bytes left at the end shows that each reader took exactly its own part.
    ASSERT_TRUE(read_glyph_table(over.archive, glyphs));
    ASSERT_TRUE(read_kerning_table(over.archive, kerning));
    EXPECT_EQ(glyphs.num_buckets(), 26u);
    ASSERT_EQ(glyphs.size(), 2u);
    EXPECT_EQ(glyphs.get('A')->x, 10.0f);
    EXPECT_EQ(glyphs.get('A')->advance, 16.0f);
    EXPECT_EQ(glyphs.get('V')->y_offset, 25.0f);
    ASSERT_EQ(kerning.size(), 1u);
    ASSERT_NE(kerning.get(pair), nullptr);
    EXPECT_EQ(*kerning.get(pair), amount);
    EXPECT_EQ(over.archive.bytes_left(), 0u);

    // A count that the data cannot hold builds nothing.
    test::LogCapture log;
    // Claims two glyphs, which need 64 bytes, but holds one entry of 4 + 24 + 4 = 32.
    ArchiveOver damaged(big_endian({{2, 4}, {'A', 4}, {0, 8}, {0, 8}, {0, 8}, {0, 4}}));
    damaged.archive.swap = true;
    HashMap<u32, Glyph> none(default_allocator());
    EXPECT_FALSE(read_glyph_table(damaged.archive, none));
    EXPECT_EQ(none.num_buckets(), 0u);
    EXPECT_TRUE(damaged.archive.failed());
}

// Counts destructor runs in an int owned by the test, which must outlive the object.
struct Counted {
    explicit Counted(int& destroyed) : destroyed_(destroyed) {}
    virtual ~Counted() { ++destroyed_; }
    int& destroyed_;
};

TEST(SharedHandle, LastOfThreeCopiesDeletesOnce) {
    test::TestAllocator allocator;
    int destroyed = 0;
    {
        auto first =
            SharedHandle<Counted>::adopt(allocator, make_object<Counted>(allocator, destroyed));
        EXPECT_EQ(allocator.live_blocks, 2u); // the object and its count
        SharedHandle<Counted> second = first;
        SharedHandle<Counted> third;
        // Assigning to an empty handle must raise the count just as copying does.
        third = second;
        EXPECT_EQ(first.count(), 3);
        first.release();
        EXPECT_FALSE(first);
        first.release(); // an empty handle: nothing
        second.release();
        // Two of the three holders are gone, and the object has to survive until third leaves the
        // scope.
        EXPECT_EQ(destroyed, 0);
        EXPECT_EQ(third.count(), 1);
    }
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(allocator.live_blocks, 0u);
}

TEST(SharedHandle, DetachHandsOverOnlyFromTheSoleHolder) {
    test::TestAllocator allocator;
    int destroyed = 0;
    auto handle =
        SharedHandle<Counted>::adopt(allocator, make_object<Counted>(allocator, destroyed));
    SharedHandle<Counted> copy = handle;
    // With two holders detach refuses and leaves the handle as it was, so it can succeed once the
    // copy is released.
    EXPECT_EQ(handle.detach(), nullptr);
    copy.release();
    Counted* object = handle.detach();
    ASSERT_NE(object, nullptr);
    EXPECT_FALSE(handle);
    // The count is freed by detach; the object remains and now belongs to the caller, who must
    // delete it through the same allocator.
    EXPECT_EQ(allocator.live_blocks, 1u);
    delete_object(allocator, object);
    EXPECT_EQ(destroyed, 1);

    // A count that cannot be had: the object is deleted, the handle stays empty.
    Counted* orphan = make_object<Counted>(allocator, destroyed);
    // Set only after the object exists, so the allocation that fails is the one for the count.
    allocator.fail = true;
    EXPECT_FALSE(SharedHandle<Counted>::adopt(allocator, orphan));
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(allocator.live_blocks, 0u);
}

} // namespace
} // namespace korvalin
