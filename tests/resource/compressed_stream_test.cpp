/*
 * Checks block-compressed data in both directions: what the writers produce and what the reader
 * hands back. The helpers build stored bytes with the packaging tool's writer, the engine's own
 * writer or by hand, and inflate_all reads them back through a CompressedInputStream, reporting
 * bytes and error flag together. Stored data is a u64 total followed by blocks, each a u32 stored
 * size and that many bytes. Hand-built streams can break this layout on purpose, which is how the
 * damage tests work. The helpers that use the engine's streams also check that no allocation
 * outlives them.
 */
#include "foundation/io/memory_output_stream.h"
#include "resource/compressed_input_stream.h"
#include "resource/compressed_output_stream.h"
#include "resource/crash_report.h"
#include "tests/resource/byte_strings.h"
#include "tests/support/crash_report_folder.h"
#include "tests/support/data_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zlib.h>

namespace korvalin {
namespace {

namespace writer = data_writer;
using test::u32_bytes;
using test::u64_bytes;
using writer::ByteOrder;

// Sizes in the tests are written as multiples of this plus or minus a few bytes, so the cases stay
// on block edges.
constexpr u32 block = compressed_block_size;

struct Inflated {
    std::string bytes;
    bool error = false;
};

// Everything the stream hands out, taken in pieces that straddle the 32 KB buffer and the 64 KB
// blocks, so that every refill keeps unread bytes.
Inflated inflate_all(const std::string& stored, bool swap = false,
                     CorruptBlock on_corrupt = CorruptBlock::fail) {
    // Declared outside the inner scope so that the archive and the stream are destroyed before the
    // live blocks are counted.
    test::TestAllocator allocator;
    Inflated result;
    {
        InputArchive source = test::memory_archive(stored, allocator, swap);
        CompressedInputStream stream(source, allocator, "test", on_corrupt);
        // fill is asked for more only when nothing is left unread. A result of 0 ends the loop
        // both at the end of the data and after damage, so only the error flag tells the two
        // apart.
        while (stream.available() > 0 || stream.fill(1) > 0) {
            u32 n = std::min(stream.available(), 7000u);
            result.bytes.append(reinterpret_cast<const char*>(stream.cursor), n);
            // The reader consumes by moving the cursor itself; without this step available() would
            // not shrink and the loop would not end.
            stream.cursor += n;
        }
        // Copied out while the stream still exists; it is destroyed at the end of this scope.
        result.error = stream.error;
    }
    EXPECT_EQ(allocator.live_blocks, 0u);
    return result;
}

// The stored sizes of the blocks after the header.
std::vector<u32> stored_sizes(const std::string& stored) {
    std::vector<u32> sizes;
    // Starts after the 8-byte total and hops from one size field to the next. With 112 stored
    // bytes and a first size of 100, the next position is 8 + 4 + 100 = 112, where no further size
    // fits, so the result is {100}.
    for (size_t at = 8; at + 4 <= stored.size();) {
        u32 size;
        // Copied rather than read through a pointer, since a block of odd length leaves the next
        // size field unaligned.
        std::memcpy(&size, stored.data() + at, 4);
        sizes.push_back(size);
        at += 4 + size;
    }
    return sizes;
}

// Compresses with the engine's writer into memory. No finishing call is made: the inner scope ends
// the stream, so the target's state and bytes are looked at only after its destructor has run.
std::string engine_compressed(const std::string& bytes) {
    test::TestAllocator allocator;
    std::string result;
    {
        SharedHandle<OutputStream> memory = SharedHandle<OutputStream>::adopt(
            allocator, make_object<MemoryOutputStream>(allocator, allocator));
        OutputArchive target(memory);
        {
            CompressedOutputStream stream(&target, allocator);
            // Odd pieces, so that writes straddle the buffer and the blocks.
            for (size_t at = 0; at < bytes.size(); at += 10007)
                stream.write(bytes.data() + at, std::min<size_t>(10007, bytes.size() - at));
        }
        EXPECT_FALSE(target.failed());
        // The cast holds because this function itself made the object behind the handle as a
        // MemoryOutputStream.
        auto* out = static_cast<MemoryOutputStream*>(memory.get());
        result.resize(out->length());
        out->copy_to(result.data());
    }
    EXPECT_EQ(allocator.live_blocks, 0u);
    return result;
}

std::string zlib_compressed(const std::string& bytes) {
    // compressBound gives the worst-case length for the buffer; compress then overwrites size with
    // the real length, to which the string is cut.
    uLongf size = compressBound(uLong(bytes.size()));
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size,
             reinterpret_cast<const Bytef*>(bytes.data()), uLong(bytes.size()));
    out.resize(size);
    return out;
}

// A stream of the given total from blocks stored as they are given.
std::string stream_of(u64 total, const std::vector<std::string>& blocks) {
    // The total is written as given and not compared with the blocks, so a test can claim more
    // data than it supplies. An empty string becomes a block with stored size 0.
    std::string out = u64_bytes(total);
    for (const std::string& stored : blocks)
        out += u32_bytes(u32(stored.size())) + stored;
    return out;
}

// blocks is the size divided by the block size, rounded up: 3 * block + 12345 bytes need 4 blocks,
// and 0 bytes need none.
struct SizeCase {
    size_t size;
    bool random;
    u32 blocks;
};

TEST(CompressedStream, RoundTripsOverBlockBoundaries) {
    const SizeCase cases[] = {
        {0, false, 0},
        {1, false, 1},
        {block - 1, false, 1},
        {block, false, 1},
        {block + 1, false, 2},
        {3 * block + 12345, false, 4},
        {2 * block + 17, true, 3},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << (c.random ? " random" : " counting"));
        std::string bytes = c.random ? test::random_bytes(c.size) : test::counting_bytes(c.size);
        std::string stored = writer::block_stream(bytes);

        // The header holds the true size, not the size after the last block is padded.
        EXPECT_EQ(stored.substr(0, 8), u64_bytes(c.size));
        std::vector<u32> sizes = stored_sizes(stored);
        EXPECT_EQ(sizes.size(), c.blocks);
        // For 2 * block + 17 random bytes, blocks 0 and 1 lie wholly inside the data and must be
        // stored raw. For i = 2, 3 * block exceeds the size: that block is 17 random bytes and
        // zeros, so it must shrink below a quarter.
        for (size_t i = 0; i < sizes.size(); ++i) {
            // Full blocks of random bytes do not shrink and are stored raw; the counting
            // pattern and the zero padding do shrink.
            if (c.random && (i + 1) * block <= c.size)
                EXPECT_EQ(sizes[i], block);
            else
                EXPECT_LT(sizes[i], block / 4);
        }
        // The engine's writer makes the same bytes as the tool.
        EXPECT_EQ(engine_compressed(bytes), stored);

        Inflated read = inflate_all(stored);
        EXPECT_FALSE(read.error);
        EXPECT_EQ(read.bytes, bytes);
    }
}

TEST(CompressedStream, AWriterWithoutItsBuffersMarksItsTargetFailed) {
    test::TestAllocator target_memory;
    test::TestAllocator no_memory;
    // Only the compressing stream gets this allocator. The target has its own working one, so a
    // failure seen on the target must have been passed on by the stream.
    no_memory.fail = true;
    SharedHandle<OutputStream> memory = SharedHandle<OutputStream>::adopt(
        target_memory, make_object<MemoryOutputStream>(target_memory, target_memory));
    OutputArchive target(memory);
    {
        CompressedOutputStream stream(&target, no_memory);
        stream.write("lost", 4);
    }
    // Checked after the stream is gone: the caller learns of the lost bytes through the archive
    // alone.
    EXPECT_TRUE(target.failed());
}

TEST(CompressedStream, ThePaddedLastBlockIsNeverHandedOut) {
    test::TestAllocator allocator;
    // One byte more than a block makes two blocks, the second being one 'x' and padding. Handing
    // out everything that was decoded would give 2 * block bytes instead of block + 1.
    std::string stored = writer::block_stream(std::string(block + 1, 'x'));
    InputArchive source = test::memory_archive(stored, allocator);
    CompressedInputStream stream(source, allocator, "test");
    EXPECT_EQ(stream.size, block + 1u);
    u64 delivered = 0;
    // Each pass takes all that fill reports, so the next call has to fetch more or return 0.
    while (u32 n = stream.fill(1)) {
        delivered += n;
        stream.cursor += n;
    }
    EXPECT_EQ(delivered, block + 1u);
    EXPECT_FALSE(stream.error);
}

TEST(CompressedStream, ReadsTheByteSwappedForm) {
    std::string bytes = test::counting_bytes(2 * block + 5);
    std::string big = writer::block_stream(bytes, ByteOrder::big);
    // Makes sure the two forms differ; otherwise the swapped read below would prove nothing.
    EXPECT_NE(big, writer::block_stream(bytes));
    EXPECT_EQ(inflate_all(big, /*swap=*/true).bytes, bytes);
    // Read without swapping, the total is absurd for the data: nothing is handed out.
    Inflated unswapped = inflate_all(big, false);
    EXPECT_TRUE(unswapped.error);
    EXPECT_TRUE(unswapped.bytes.empty());
}

TEST(CompressedStream, SeeksForwardByReadingAndIgnoresBackwardSeeks) {
    test::TestAllocator allocator;
    std::string bytes = test::counting_bytes(3 * block);
    std::string stored = writer::block_stream(bytes);
    InputArchive source = test::memory_archive(stored, allocator);
    CompressedInputStream stream(source, allocator, "test");

    // Skips the whole first block and lands 100 bytes into the second, so a block has to be
    // decoded and dropped on the way.
    stream.seek(block + 100);
    EXPECT_EQ(stream.tell(), block + 100u);
    // An assertion, because the next line reads through the cursor and needs at least one byte
    // there.
    ASSERT_GT(stream.fill(1), 0u);
    EXPECT_EQ(*stream.cursor, u8(bytes[block + 100]));
    stream.seek(10);
    EXPECT_EQ(stream.tell(), block + 100u);
    // A seek past the end stops at the total, 3 * block, rather than at the position asked for.
    stream.seek(10 * block);
    EXPECT_EQ(stream.tell(), 3u * block);
}

TEST(CompressedStream, AShortLastBlockIsEnoughWhenItCoversTheTotal) {
    std::string tail = test::counting_bytes(1000);
    // The first block's stored size equals the block size, which marks it as raw. The second
    // decodes to just 1000 bytes with no padding, exactly what the total still needs.
    std::string stored = stream_of(block + 1000, {std::string(block, 'a'), zlib_compressed(tail)});
    Inflated read = inflate_all(stored);
    EXPECT_FALSE(read.error);
    EXPECT_EQ(read.bytes, std::string(block, 'a') + tail);
}

// One damaged stream and how much of it must still come out. Blocks count only whole: a block that
// fails its check adds nothing to intact.
struct DamageCase {
    const char* what;
    std::string stored;
    size_t intact; // bytes handed out before the damage
};

TEST(CompressedStream, DamageEndsTheBytesAtTheLastIntactBlock) {
    std::string raw(block, 'r');
    std::string full = zlib_compressed(std::string(block, 'z'));
    std::string whole = writer::block_stream(test::counting_bytes(3 * block));
    // A block may decode short only if it is the last and still covers the total, so 100 bytes in
    // the middle, or 500 where 1000 are due, end the data. The last case is refused at the header,
    // which is why even its good first block is not handed out.
    const DamageCase cases[] = {
        {"stored size 0", stream_of(2 * block, {raw, ""}), block},
        {"stored size past the slot",
         u64_bytes(2 * block) + u32_bytes(block) + raw + u32_bytes(block + 1) +
             std::string(block + 1, 'x'),
         block},
        {"not zlib data", stream_of(2 * block, {full, std::string(100, '\x55')}), block},
        {"a middle block that decodes short",
         stream_of(3 * block, {raw, zlib_compressed(std::string(100, 'q')), raw}), block},
        {"a last block short of the total",
         stream_of(block + 1000, {raw, zlib_compressed(std::string(500, 'q'))}), block},
        {"blocks missing", stream_of(3 * block, {raw}), block},
        {"source cut inside a block", whole.substr(0, whole.size() - 10), 2 * block},
        {"a total the source cannot hold", stream_of(u64(1) << 40, {raw}), 0},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        Inflated read = inflate_all(c.stored);
        EXPECT_TRUE(read.error);
        EXPECT_EQ(read.bytes.size(), c.intact);
    }
}

TEST(CompressedStreamDeathTest, ACorruptBlockIsFatalAndNamesTheData) {
    test::CrashReportFolder folder;
    std::string report = folder.report("corrupt_block");
    std::string stored = stream_of(2 * block, {std::string(block, 'r'), std::string(9, '\x55')});
    // The statement runs in a child process, so the exit does not end the test run; the parent
    // then reads the report file the child left. Blocks are counted from 0, so the second block is
    // named as block 1, and -3 is zlib's Z_DATA_ERROR.
    EXPECT_EXIT(
        {
            crash_report_create(report.c_str(), nullptr);
            inflate_all(stored, false, CorruptBlock::fatal);
        },
        testing::ExitedWithCode(1),
        "Corrupt game data in block: 1, size: 9.\nError: -3.\nTry reinstalling the "
        "game.\nFile: test");
    // rfind with position 0 can match only at the start, so this asks whether the report begins
    // with the message.
    EXPECT_EQ(test::read_whole_file(report).rfind("Corrupt game data in block: 1, size: 9.", 0),
              0u);
}

} // namespace
} // namespace korvalin
