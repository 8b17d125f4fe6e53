/*
 * Checks the memory and file streams against known bytes. Written bytes are staged in a buffer
 * before they reach a chunk or the file; read bytes are exposed through a cursor that fill()
 * renews and seek() moves. The tests compare positions, contents and the error flag, and several
 * also check that destroying the stream gives all its memory back.
 */
#include "foundation/io/file_input_stream.h"
#include "foundation/io/file_output_stream.h"
#include "foundation/io/input_archive.h"
#include "foundation/io/memory_input_stream.h"
#include "foundation/io/memory_output_stream.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_allocator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace korvalin {
namespace {

using test::TempDirectory;

// Callers do not flush first, so length() and copy_to() have to account for bytes that are still
// staged.
std::string contents(MemoryOutputStream& stream) {
    std::string bytes(stream.length(), '\0');
    stream.copy_to(bytes.data());
    return bytes;
}

TEST(MemoryOutputStream, SeekingBackReplacesInPlaceAndPastTheEndAppends) {
    test::TestAllocator allocator;
    {
        MemoryOutputStream stream(allocator);
        stream.write("abcdef", 6);
        stream.seek(2);
        // Offsets 2 and 3 are replaced and "ef" survives, so the length stays 6.
        stream.write("XY", 2);
        EXPECT_EQ(contents(stream), "abXYef");
        stream.seek(6);
        stream.write("g", 1);
        EXPECT_EQ(contents(stream), "abXYefg");

        // Replacing across several chunks removes the whole ones and cuts the front of the last.
        stream.seek(1);
        // Five bytes from offset 1 replace "bXYef", which leaves only the "a" before them and the
        // "g" after them.
        stream.write("12345", 5);
        EXPECT_EQ(contents(stream), "a12345g");
        stream.seek(100); // no gap is filled
        stream.write("!", 1);
        EXPECT_EQ(contents(stream), "a12345g!");
        EXPECT_FALSE(stream.error);
    }
    // Checked after the inner scope, because the stream holds its blocks until it is destroyed.
    EXPECT_EQ(allocator.live_blocks, 0u);
}

TEST(MemoryOutputStream, SeekToAChunkBoundarySplitsNothing) {
    test::TestAllocator allocator;
    MemoryOutputStream stream(allocator);
    stream.write("abc", 3);
    // Flushing closes the staged bytes into a chunk, which puts a chunk boundary at offset 3.
    stream.flush();
    stream.write("def", 3);
    stream.flush();
    ASSERT_EQ(stream.chunk_count(), 2u);
    stream.seek(3);
    EXPECT_EQ(stream.chunk_count(), 2u);
    // Offset 4 lies inside "def", so that chunk is split into "d" and "ef" and the count rises to
    // 3.
    stream.seek(4);
    EXPECT_EQ(stream.chunk_count(), 3u);
    stream.write("X", 1);
    EXPECT_EQ(contents(stream), "abcdXf");
}

TEST(MemoryOutputStream, LongOutputComesBackInOrderFromFullChunks) {
    test::TestAllocator allocator;
    MemoryOutputStream stream(allocator);
    std::string bytes = test::counting_bytes(70000);
    // Odd pieces so that writes straddle the staging buffer's end.
    for (size_t at = 0; at < bytes.size(); at += 999)
        stream.write(bytes.data() + at, std::min<size_t>(999, bytes.size() - at));
    // The last 4,464 bytes have not filled a chunk, yet they count towards the position.
    EXPECT_EQ(stream.tell(), 70000u);
    EXPECT_EQ(contents(stream), bytes);
    EXPECT_EQ(stream.chunk_count(), 3u); // 32,768 + 32,768 + 4,464
}

TEST(FileOutputStream, FlushesOncePerFullBufferAndTheRestOnDestruction) {
    TempDirectory directory;
    std::string path = directory / "out.bin";
    // The extra 100 bytes leave a partly filled buffer pending when the file is first looked at.
    std::string bytes = test::counting_bytes(2 * FileOutputStream::buffer_size + 100);
    test::TestAllocator allocator;
    {
        Win32File file;
        file.handle = os::open_file_for_writing(path.c_str(), true);
        ASSERT_NE(file.handle, os::invalid_file_handle);
        FileOutputStream stream(file, allocator);
        stream.write(bytes.data(), bytes.size());
        // Two full buffers met more bytes; the last 100 wait.
        EXPECT_EQ(test::read_whole_file(path).size(), 2u * FileOutputStream::buffer_size);
        // An empty write must not move the position.
        stream.write(bytes.data(), 0);
        EXPECT_EQ(stream.tell(), bytes.size());
    }
    // Read only after the stream is gone, since its destructor writes the last 100 bytes.
    EXPECT_EQ(test::read_whole_file(path), bytes);
    EXPECT_EQ(allocator.live_blocks, 0u);
}

TEST(FileOutputStream, RefusedWriteSetsError) {
    test::TestAllocator allocator;
    Win32File file;
    // On Linux this device can be opened but refuses writes as if the disk were full, so the
    // failure is repeatable.
    file.handle = os::open_file_for_writing("/dev/full", false);
    ASSERT_NE(file.handle, os::invalid_file_handle);
    FileOutputStream stream(file, allocator);
    stream.write("x", 1);
    // The byte is only buffered so far; the failure cannot show before the flush hands it to the
    // system.
    EXPECT_FALSE(stream.error);
    stream.flush();
    EXPECT_TRUE(stream.error);
}

// Without an installed I/O queue the stream reads on the calling thread; the queued path is
// covered with the file queue.
struct FileStreamFixture {
    explicit FileStreamFixture(size_t n) : bytes(test::counting_bytes(n)) {
        test::write_whole_file(path, bytes);
    }
    // Each call gives a fresh handle with the size taken at that moment. The stream that receives
    // it closes it, so the fixture does not.
    Win32File open() {
        Win32File file;
        file.handle = os::open_file_for_reading(path.c_str());
        EXPECT_TRUE(os::file_size(file.handle, file.size));
        return file;
    }
    // The order of these members matters: path is built from directory, and members are
    // initialized in the order of declaration.
    TempDirectory directory;
    std::string path = directory / "in.bin";
    std::string bytes;
};

TEST(FileInputStream, ReadsAcrossBufferBoundaries) {
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "read-ahead" : "plain");
        // 10007 is a multiple of neither 1000 nor 7, so the end is met in the middle of a piece:
        // the last one has 4 bytes.
        FileStreamFixture fixture(10007);
        test::TestAllocator allocator;
        {
            // Made with the allocator because the archive below adopts the stream and releases it
            // at the end of this block. The raw pointer is valid only until then.
            auto* stream =
                make_object<FileInputStream>(allocator, fixture.open(), allocator, async);
            stream->set_read_size(1000);
            InputArchive archive(SharedHandle<InputStream>::adopt(allocator, stream), 0,
                                 fixture.bytes.size());
            // 7-byte pieces straddle every 1000-byte refill.
            std::string read(fixture.bytes.size(), '\0');
            for (size_t at = 0; at < read.size(); at += 7)
                ASSERT_TRUE(archive.read(read.data() + at, std::min<size_t>(7, read.size() - at)));
            EXPECT_EQ(read, fixture.bytes);
            EXPECT_EQ(stream->fill(1), 0u); // at the end: nothing more, and no error
            EXPECT_FALSE(stream->error);
        }
        EXPECT_EQ(allocator.live_blocks, 0u);
    }
}

TEST(FileInputStream, SeekKeepsBufferedBytesOnlyStrictlyInside) {
    FileStreamFixture fixture(5000);
    test::TestAllocator allocator;
    FileInputStream stream(fixture.open(), allocator, false);
    stream.set_read_size(1000);
    ASSERT_EQ(stream.fill(1), 1000u);

    stream.seek(400); // inside: the bytes from 400 on stay
    EXPECT_EQ(stream.buffered, 600u);
    EXPECT_EQ(stream.cursor[0], u8(fixture.bytes[400]));

    stream.seek(400); // exactly the buffer's first offset: emptied, read again on fill
    EXPECT_EQ(stream.buffered, 0u);
    ASSERT_EQ(stream.fill(1), 1000u);
    EXPECT_EQ(stream.tell(), 400u);
    // The refill starts at file offset 400, so its last byte, index 999, is offset 1399.
    EXPECT_EQ(stream.cursor[999], u8(fixture.bytes[1399]));

    stream.seek(4500); // outside
    // Only 5000 - 4500 = 500 bytes are left, so the fill returns less than the read size.
    EXPECT_EQ(stream.fill(1), 500u);
    EXPECT_EQ(stream.cursor[0], u8(fixture.bytes[4500]));
    stream.seek(6000); // past the end: nothing to read
    EXPECT_EQ(stream.fill(1), 0u);
}

TEST(FileInputStream, LargerReadSizeKeepsTheUnreadBytes) {
    FileStreamFixture fixture(60);
    test::TestAllocator allocator;
    FileInputStream stream(fixture.open(), allocator, false);
    stream.set_read_size(60);
    ASSERT_EQ(stream.fill(1), 60u);
    // Ten bytes are consumed by moving the cursor, so the next fill has to report 60 - 10 = 50
    // unread ones.
    stream.cursor += 10;
    stream.set_read_size(1000); // the buffer moves while nothing is left to read
    ASSERT_EQ(stream.fill(1), 50u);
    EXPECT_EQ(stream.cursor[0], u8(fixture.bytes[10]));
    EXPECT_EQ(stream.cursor[49], u8(fixture.bytes[59]));
}

TEST(FileInputStream, ShortAndFailedReadsHandOutOnlyWhatArrived) {
    FileStreamFixture fixture(3000);
    test::TestAllocator allocator;
    {
        // The file shrinks after the size was taken.
        FileInputStream stream(fixture.open(), allocator, false);
        ASSERT_EQ(truncate(fixture.path.c_str(), 1200), 0);
        // The stream was told 3000 bytes but only 1200 can be read. Those are still handed out,
        // and the error flag records the shortfall.
        EXPECT_EQ(stream.fill(1), 1200u);
        EXPECT_TRUE(stream.error);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.cursor), 1200),
                  fixture.bytes.substr(0, 1200));
    }
    {
        // A directory cannot be read: nothing arrives.
        Win32File file;
        // A directory can be opened read-only while reading from it fails, so the error comes from
        // the read and not from a bad handle.
        file.handle = open(fixture.directory.path().c_str(), O_RDONLY);
        // Claims some bytes so that fill() has a reason to attempt the read.
        file.size = 100;
        FileInputStream stream(file, allocator, false);
        EXPECT_EQ(stream.fill(1), 0u);
        EXPECT_TRUE(stream.error);
    }
    EXPECT_EQ(allocator.live_blocks, 0u);
}

TEST(FileInputStream, ClosesItsFileWithoutAQueue) {
    FileStreamFixture fixture(10);
    test::TestAllocator allocator;
    Win32File file = fixture.open();
    { FileInputStream stream(file, allocator, true); }
    // F_GETFD returns -1 for a closed descriptor, which shows that the destructor closed it.
    EXPECT_EQ(fcntl(file.handle, F_GETFD), -1);
}

TEST(MemoryInputStream, ServesItsRangeAndStopsAtTheEnd) {
    const char bytes[] = "0123456789";
    // The length leaves out the array's terminating NUL, so the range ends after '9'.
    MemoryInputStream stream(bytes, 10);
    EXPECT_EQ(stream.fill(1), 10u);
    stream.seek(7);
    EXPECT_EQ(stream.tell(), 7u);
    EXPECT_EQ(stream.available(), 3u);
    EXPECT_EQ(stream.cursor[0], '7');
    stream.seek(50);
    EXPECT_EQ(stream.fill(1), 0u);
    EXPECT_TRUE(stream.poll());
}

} // namespace
} // namespace korvalin
