/*
 * Drives the file queue and the files and streams that read through it, against a real file of
 * counting bytes. The queue has one thread that takes requests in order, so a test can park it
 * inside a gated open, submit more work, look at the pending state, and then let it run. A request
 * is named by an id that the caller waits on and then releases; a released request is freed later
 * if it is still pending. The fixture creates the global queue before each test and destroys it
 * after, and the last test shows files working without one.
 */
#include "foundation/io/file_input_stream.h"
#include "foundation/log.h"
#include "resource/file_queue.h"
#include "tests/support/doubles/gated_file_system.h"
#include "tests/support/locked_test_allocator.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace korvalin {
namespace {

using test::GatedFileSystem;

// F_GETFD fails on a descriptor that is not open. Descriptor numbers are reused, so the answer
// tells of a close only while no file has been opened since.
bool is_open(os::FileHandle handle) {
    return fcntl(handle, F_GETFD) != -1;
}

// Two allocators are in play: the queue object comes from the default one, and what it allocates
// while running comes from the counting one, which must be empty once the queue is gone.
class FileQueueTest : public testing::Test {
protected:
    void SetUp() override {
        test::write_whole_file(path, bytes);
        create_file_queue(default_allocator(), registry, allocator);
        queue = file_queue();
        ASSERT_NE(queue, nullptr);
        // Files find the queue through file_io_queue(), so both accessors have to name the same
        // object.
        ASSERT_EQ(file_io_queue(), queue);
    }

    // Destroying clears the global as well, after which files work on the calling thread again.
    // The block count is read last because pending requests are freed by the destruction.
    void TearDown() override {
        destroy_file_queue(default_allocator());
        EXPECT_EQ(file_io_queue(), nullptr);
        EXPECT_EQ(allocator.live_blocks(), 0u);
    }

    // The tests close what they get from here, directly or through the queue. The size check is an
    // EXPECT because an ASSERT cannot be used in a function that returns a value.
    Win32File open_file() {
        Win32File file;
        file.handle = os::open_file_for_reading(path.c_str());
        EXPECT_TRUE(os::file_size(file.handle, file.size));
        return file;
    }

    // Holds the thread inside an open until gate.proceed is set; returns the open's id.
    i32 hold_thread(GatedFileSystem& gate) {
        i32 id = queue->open(&gate, path.c_str());
        // Past this wait the thread is known to be inside the open, so whatever is submitted next
        // stays pending until the gate lets go. The gate must outlive the request.
        gate.entered.wait();
        return id;
    }

    // Waits for a read submitted now: everything submitted before it has been performed.
    void drain(const Win32File& file) {
        // A local can be the destination because the wait ends before it goes out of scope.
        u8 byte;
        i32 id = queue->read(file, 0, &byte, 1, false);
        queue->wait(id);
        queue->release(id);
    }

    // Declaration order matters: path is built from directory.
    test::TempDirectory directory;
    std::string path = directory / "data.bin";
    std::string bytes = test::counting_bytes(4000);
    ThreadRegistry registry{"main"};
    test::LockedTestAllocator allocator;
    FileQueue* queue = nullptr;
    DiskFileSystem disk{""};
};

TEST_F(FileQueueTest, ReadsRunInOrderAndACloseAfterThem) {
    GatedFileSystem gate;
    Win32File file = open_file();
    // Opened before the close is queued, so it cannot be handed the descriptor number that the
    // close frees.
    Win32File other = open_file();
    i32 held = hold_thread(gate);

    std::string direct(1000, '\0'), buffered(1000, '\0');
    i32 first = queue->read(file, 0, direct.data(), 1000, false);
    i32 second = queue->read(file, 2500, buffered.data(), 1000, true);
    file.close_queued(); // the caller never waits for a close
    EXPECT_FALSE(queue->is_done(first));
    EXPECT_TRUE(is_open(file.handle));

    gate.proceed.set();
    // Waiting for the second read alone is enough: the thread performs requests in the order they
    // were submitted.
    queue->wait(second);
    EXPECT_TRUE(queue->is_done(first)); // performed before the second
    EXPECT_TRUE(queue->is_done(first)); // seen complete once: later polls answer at once
    EXPECT_EQ(queue->bytes_read(first), 1000u);
    EXPECT_EQ(direct, bytes.substr(0, 1000));
    EXPECT_EQ(buffered, bytes.substr(2500, 1000));
    queue->release(first);
    queue->release(second);

    // The close has no id to wait for. A read submitted after it cannot finish before it, and that
    // read needs another file since this one is closed by then.
    drain(other);
    EXPECT_FALSE(is_open(file.handle));
    queue->wait(held);
    queue->release(held);
    other.close();
}

TEST_F(FileQueueTest, ReleasedReadNeverWritesItsDestination) {
    GatedFileSystem gate;
    Win32File file = open_file();
    i32 held = hold_thread(gate);
    std::string destination(100, 'z');
    i32 read = queue->read(file, 0, destination.data(), 100, true);
    queue->release(read);
    // The held open and the released read: releasing a pending request does not free it at once.
    EXPECT_EQ(queue->live_requests(), 2u);

    gate.proceed.set();
    queue->wait(held);
    queue->release(held);
    drain(file); // its successful wait reaps the released read
    EXPECT_EQ(queue->live_requests(), 0u);
    EXPECT_EQ(destination, std::string(100, 'z'));
    file.close();
}

TEST_F(FileQueueTest, ShortReadDeliversOnlyWhatArrived) {
    Win32File file = open_file();
    std::string destination(1000, 'z');
    // The file has 4000 bytes, so a read of 1000 at 3500 gets 500. The rest of the destination
    // must keep its 'z'.
    i32 read = queue->read(file, 3500, destination.data(), 1000, true);
    queue->wait(read);
    EXPECT_EQ(queue->bytes_read(read), 500u);
    queue->release(read);
    EXPECT_EQ(destination.substr(0, 500), bytes.substr(3500));
    EXPECT_EQ(destination.substr(500), std::string(500, 'z'));
    file.close();
}

TEST_F(FileQueueTest, OpenedStreamIsTakenOnceOrDestroyedWithItsRequest) {
    test::LogCapture log;
    i32 taken = file_queue_open(&disk, path.c_str());
    i32 dropped = file_queue_open(&disk, path.c_str());
    i32 missing = file_queue_open(&disk, (directory / "missing").c_str());

    queue->wait(taken);
    SharedHandle<InputStream> stream = file_queue_take_stream(taken);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream.allocator(), &queue->allocator()); // the queue's own "FileQueue" proxy
    EXPECT_EQ(stream->size, bytes.size());
    EXPECT_FALSE(file_queue_take_stream(taken)); // the second take finds nothing
    queue->release(taken);

    queue->wait(dropped);
    // Nothing here looks at the stream; a leak would show in TearDown's block count.
    queue->release(dropped); // never taken: destroyed here

    queue->wait(missing);
    // A failed open still completes and still has to be released; it just has no stream to give.
    EXPECT_FALSE(file_queue_take_stream(missing));
    queue->release(missing);
    EXPECT_TRUE(log.contains("Cannot open input"));

    // The taken stream outlives its request and reads through the queue.
    InputArchive archive(stream, 0, stream->size);
    std::string read(bytes.size(), '\0');
    EXPECT_TRUE(archive.read(read.data(), read.size()));
    EXPECT_EQ(read, bytes);
}

TEST_F(FileQueueTest, OpenRequestCoversTheWholeFileOrItsRegion) {
    test::LogCapture log;
    FileOpenRequest whole(&disk, path.c_str());
    FileOpenRequest region(&disk, path.c_str());
    // The open is already submitted here. The region shapes only the archive that take_archive()
    // returns.
    region.set_region(100, 50);
    FileOpenRequest missing(&disk, (directory / "missing").c_str());
    // A path too long for the request is not cut short: the stored path becomes empty and the
    // request fails, with a log line.
    std::string long_path = directory / std::string(300, 'a');
    FileOpenRequest too_long(&disk, long_path.c_str());
    FileOpenRequest abandoned(&disk, path.c_str());
    abandoned.release();

    InputArchive all = whole.take_archive();
    EXPECT_EQ(all.base, 0u);
    EXPECT_EQ(all.size, bytes.size());
    EXPECT_EQ(all.read_value<u8>(), u8(bytes[0]));

    InputArchive part = region.take_archive();
    EXPECT_EQ(part.base, 100u);
    EXPECT_EQ(part.size, 50u);
    std::string read(50, '\0');
    EXPECT_TRUE(part.read(read.data(), 50));
    EXPECT_EQ(read, bytes.substr(100, 50));
    // The file goes on after byte 150, but the archive ends with its region: a read past the end
    // gives 0 and marks it as failed.
    EXPECT_EQ(part.read_value<u8>(), 0);
    EXPECT_TRUE(part.failed());

    // The callers need not check for a stream first: an archive without one reads zeros and
    // reports the failure.
    for (FileOpenRequest* failed : {&missing, &too_long}) {
        InputArchive none = failed->take_archive();
        EXPECT_FALSE(none.stream);
        EXPECT_EQ(none.read_u32(), 0u);
        EXPECT_TRUE(none.failed());
    }
    EXPECT_STREQ(too_long.path, "");
    EXPECT_TRUE(log.contains("too long to open"));
}

TEST_F(FileQueueTest, ReadAheadStreamReadsThroughTheQueue) {
    std::string large = test::counting_bytes(100003);
    test::write_whole_file(path, large);
    FileResult<SharedHandle<InputStream>> opened = disk.open_input(path.c_str(), allocator, true);
    ASSERT_TRUE(opened.value);
    opened.value->set_read_size(4096);
    InputArchive archive(opened.value, 0, large.size());
    std::string read(large.size(), '\0');
    // 4096 is not a multiple of 13, so reads straddle the block edges: 315 reads reach byte 4095
    // and the next one crosses into the second block. The last read is 7 bytes, since 100003 =
    // 7692 * 13 + 7.
    for (size_t at = 0; at < read.size(); at += 13)
        ASSERT_TRUE(archive.read(read.data() + at, std::min<size_t>(13, read.size() - at)));
    EXPECT_EQ(read, large);
    EXPECT_FALSE(opened.value->error);
}

TEST_F(FileQueueTest, ReadAheadMeetsAFileThatShrank) {
    FileResult<SharedHandle<InputStream>> opened = disk.open_input(path.c_str(), allocator, true);
    ASSERT_TRUE(opened.value);
    // Cut after the open, so the stream still believes in 4000 bytes. The archive asks for all of
    // them, only 1500 exist, and both the stream and the archive must report it.
    ASSERT_EQ(truncate(path.c_str(), 1500), 0);
    InputArchive archive(opened.value, 0, opened.value->size);
    std::string read(bytes.size(), 'z');
    EXPECT_FALSE(archive.read(read.data(), read.size()));
    EXPECT_TRUE(opened.value->error);
    EXPECT_TRUE(archive.failed());
}

TEST_F(FileQueueTest, ReadAheadIsPolledAndMayBeAbandoned) {
    GatedFileSystem gate;
    i32 held = hold_thread(gate);
    {
        FileResult<SharedHandle<InputStream>> abandoned =
            disk.open_input(path.c_str(), allocator, true);
        ASSERT_TRUE(abandoned.value);
        EXPECT_EQ(abandoned.value->fill(0), 0u); // starts the read ahead without waiting
        // Destroyed with its read still queued behind the held open.
    }
    FileResult<SharedHandle<InputStream>> opened = disk.open_input(path.c_str(), allocator, true);
    InputStream& stream = *opened.value;
    // A fill that cannot be served yet returns 0 without blocking, and poll() then tells when the
    // data has come.
    EXPECT_EQ(stream.fill(0), 0u);
    EXPECT_FALSE(stream.poll());

    gate.proceed.set();
    queue->wait(held);
    queue->release(held);
    Win32File file = open_file();
    drain(file); // everything before it is done; its wait reaps the abandoned read and close
    file.close();
    EXPECT_TRUE(stream.poll());
    EXPECT_EQ(queue->live_requests(), 0u);
    // The whole file fits in one fill, so the cursor may be indexed up to 3999.
    EXPECT_EQ(stream.fill(1), bytes.size());
    EXPECT_EQ(stream.cursor[3999], u8(bytes[3999]));
}

// The destructor's log line tells that quit is set: only then may the held open finish.
struct StopWatch {
    Event stopping{true, false, "stopping"};
    // Runs on the thread that logs, here the one destroying the queue. The user pointer carries
    // the event, as a plain function has no state.
    static void sink(void* user, const char*, const char* message) {
        if (std::strstr(message, "Stopping"))
            static_cast<StopWatch*>(user)->stopping.set();
    }
};

// Ids are dropped on purpose: the queue must free the requests itself, which TearDown's block
// count confirms. TearDown also destroys a second time, so that call has to accept an absent
// queue.
TEST_F(FileQueueTest, DestroyingDropsPendingRequestsAndFreesThem) {
    GatedFileSystem gate;
    hold_thread(gate);
    std::string destination(64, 'z');
    Win32File read_file = open_file();
    Win32File closed_file = open_file();
    queue->read(read_file, 0, destination.data(), 64, true);
    queue->open(&disk, path.c_str());
    queue->close(closed_file);

    StopWatch watch;
    void* previous_user = nullptr;
    // Installed before the destroyer starts; a "Stopping" line logged earlier would be missed and
    // the wait below would never end.
    LogSink previous = set_log_sink(StopWatch::sink, &watch, &previous_user);
    // Destroying waits for the thread to leave the held open, so it needs a thread of its own
    // while this one opens the gate.
    std::thread destroyer([] { destroy_file_queue(default_allocator()); });
    watch.stopping.wait();
    // Opened any sooner, the thread could go on to perform the pending read and fill the
    // destination.
    gate.proceed.set();
    destroyer.join();
    // The sink points at a local, so it is put back before that goes away, and after the join so
    // that no line is still on its way.
    set_log_sink(previous, previous_user);

    EXPECT_EQ(destination, std::string(64, 'z'));
    EXPECT_FALSE(is_open(closed_file.handle)); // a dropped close still closes
    read_file.close();
}

TEST(FileQueueAbsent, FilesWorkOnTheCallingThread) {
    ASSERT_EQ(file_io_queue(), nullptr);
    test::TempDirectory directory;
    std::string path = directory / "data.bin";
    test::write_whole_file(path, "0123456789");
    Win32File file;
    file.handle = os::open_file_for_reading(path.c_str());
    file.size = 10;
    char read[4] = {};
    EXPECT_EQ(file.read_at(6, read, 4), 4u);
    EXPECT_EQ(std::string(read, 4), "6789");
    // Two bytes remain after offset 8: a short read works the same without a queue.
    EXPECT_EQ(file.read_at(8, read, 4), 2u);
    file.close_queued();
    EXPECT_FALSE(is_open(file.handle));

    DiskFileSystem disk("");
    FileOpenRequest request(&disk, path.c_str());
    // No queue means no request. It counts as done at once, so a caller that polls does not spin
    // forever, and the archive it gives has no stream.
    EXPECT_EQ(request.request_id, -1);
    EXPECT_TRUE(request.is_done());
    EXPECT_FALSE(request.take_archive().stream);
}

} // namespace
} // namespace korvalin
