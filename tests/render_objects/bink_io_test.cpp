/*
 * Drives the ring-buffered Bink I/O layer over a movie of random bytes held in memory, with hooks
 * that count locks and supply the clock. The fixture opens the layer on an archive, asks how large
 * the ring must be and hands it over with set_info. Tests then alternate idle, which fills the
 * ring by up to one block of 0x20000 bytes, with frame reads, which consume it or restart it
 * elsewhere in the file. What is read is compared with the string behind the archive, and the
 * offsets, byte counts and locks with worked-out values.
 */
#include "render_objects/bink_io.h"

#include "foundation/io/input_archive.h"
#include "tests/support/data_fixture.h"
#include "tests/support/test_allocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using bink::BinkIo;

// An I/O structure with hooks that count: locks, failed try-locks, atomic adds and a timer that
// moves on by 1 ms at every look.
struct FakeHooks {
    // Try-locks that succeed count here as well, so the number can be compared with unlocks.
    int locks = 0;
    int try_locks = 0;
    int unlocks = 0;
    int lock_failures = 0;
    int atomic_adds = 0;
    bool try_lock_succeeds = true;
    uint32_t clock = 100;
};
// The I/O structure takes plain function pointers, which cannot carry a fixture, so the hooks find
// the running test's counters here.
FakeHooks* hooks = nullptr;

class BinkIoTest : public testing::Test {
protected:
    BinkIoTest() : bytes(test::random_bytes(file_size, 7)), archive(test::memory_archive(bytes, allocator)) {
        hooks = &fake;
        // Has to come before the hooks are set, as it would wipe them.
        std::memset(static_cast<void*>(&io), 0, sizeof io);
        io.lock = [](BinkIo*) { ++hooks->locks; };
        io.unlock = [](BinkIo*) { ++hooks->unlocks; };
        io.try_lock = [](BinkIo*) {
            ++hooks->try_locks;
            if (hooks->try_lock_succeeds)
                ++hooks->locks;
            return hooks->try_lock_succeeds ? 1 : 0;
        };
        io.lock_failed = [](BinkIo*) { ++hooks->lock_failures; };
        io.timer = [] { return hooks->clock++; };
        io.atomic_add = [](uint32_t* counter, int32_t delta) {
            ++hooks->atomic_adds;
            *counter += uint32_t(delta);
        };
        EXPECT_EQ(bink_io_open(&io, reinterpret_cast<const char*>(&archive), 0x02080400), 1);
        // Two blocks of ring once aligned to 4096.
        ring.resize(bink_io_buffer_size(&io, 0));
        // Comes after the open and the sizing. The ring is 0x41000 bytes, of which 0x40000 stay
        // usable once its start is moved up to a multiple of 4096.
        io.set_info(&io, ring.data(), uint32_t(ring.size()), file_size, 0);
    }
    ~BinkIoTest() override { hooks = nullptr; }

    BinkIoData& data() { return bink_io_data(&io); }

    // The result is cut to the count the layer returns, so a short read cannot pass for a full
    // one. An offset of -1 carries on at the consumer.
    std::string read_frame(int32_t offset, uint32_t size) {
        std::string out(size, '\0');
        uint32_t n = io.read_frame(&io, 0, offset, out.data(), size);
        out.resize(n);
        return out;
    }

    std::string file(uint32_t offset, uint32_t size) { return bytes.substr(offset, size); }

    // Larger than the 0x40000-byte ring, so that reading on wraps it, and no multiple of a block,
    // so that the end falls inside one.
    static constexpr uint32_t file_size = 0x50000 + 123;
    test::TestAllocator allocator;
    std::string bytes;
    InputArchive archive;
    BinkIo io;
    FakeHooks fake;
    std::vector<char> ring;
};

TEST_F(BinkIoTest, BufferSizesRoundUpToBlocksWithRoomToAlign) {
    struct Case {
        uint32_t asked;
        uint32_t given;
    };
    // Blocks are 0x20000 bytes, two at least, plus 0x1000 for aligning: 0x40001 needs three
    // blocks, so 0x60000 + 0x1000 = 0x61000.
    for (Case c : {Case{0, 0x41000}, Case{0x40000, 0x41000}, Case{0x40001, 0x61000},
                   Case{0x60000, 0x61000}})
        EXPECT_EQ(bink_io_buffer_size(&io, c.asked), c.given) << c.asked;
    EXPECT_EQ(io.buffer_size_total, 0x40000u);
    EXPECT_EQ(data().ring_base, data().ring_end - 0x40000);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data().ring_base) % 4096, 0u);
}

TEST_F(BinkIoTest, FramesAreReadFromTheRingOrRestartItWhereTheyLie) {
    ASSERT_EQ(io.idle(&io), 0x20000u);
    EXPECT_EQ(io.buffer_bytes_held, 0x20000u);
    EXPECT_EQ(data().producer_offset, 0x20000u);
    EXPECT_EQ(data().ring_free, 0x20000u);

    // A read at the consumer that the ring can serve needs no lock; one that skips ahead or
    // restarts the ring does. Skipping 0x1000 and taking 0x100 leaves 0x20000 - 0x1100 = 0x1EF00
    // bytes, while 0x18000 bytes from 0x10000 outrun what is held and leave the ring empty at
    // 0x28000.
    struct Case {
        const char* where;
        int32_t offset;
        uint32_t size;
        bool locks;             // the read takes the lock
        uint32_t held_after;    // bytes left in the ring
        uint32_t producer_after;
    };
    // Each case starts from the same ring: one block read from offset 0, nothing consumed.
    for (Case c : {
             Case{"at the consumer", 0, 0x100, false, 0x20000 - 0x100, 0x20000},
             Case{"continuing (-1)", -1, 0x100, false, 0x20000 - 0x100, 0x20000},
             Case{"ahead within the ring", 0x1000, 0x100, true, 0x20000 - 0x1100, 0x20000},
             Case{"at the producer", 0x20000, 0x100, true, 0, 0x20100},
             Case{"past the ring's bytes", 0x10000, 0x18000, true, 0, 0x28000},
             Case{"beyond the producer", 0x30000, 0x100, true, 0, 0x30100},
         }) {
        SCOPED_TRACE(c.where);
        // Back to the start: a read behind the consumer restarts the ring there.
        read_frame(0x10, 1);
        // The read above moves the consumer off 0, so that this one lies behind it even in the
        // first case. It asks for no bytes and leaves the ring with nothing held.
        read_frame(0, 0);
        ASSERT_EQ(io.buffer_bytes_held, 0u);
        ASSERT_EQ(io.idle(&io), 0x20000u);
        ASSERT_EQ(data().consumer_offset, 0u);
        int locks = fake.locks;
        uint32_t from = c.offset == -1 ? 0 : uint32_t(c.offset);
        EXPECT_EQ(read_frame(c.offset, c.size), file(from, c.size));
        EXPECT_EQ(fake.locks > locks, c.locks);
        EXPECT_EQ(io.buffer_bytes_held, c.held_after);
        EXPECT_EQ(data().producer_offset, c.producer_after);
        EXPECT_EQ(data().consumer_offset, from + c.size);
        // Ring bytes are either free or held: after the first case, 0x20100 + 0x1FF00 = 0x40000.
        EXPECT_EQ(data().ring_free + io.buffer_bytes_held, io.buffer_size_total);
        EXPECT_EQ(fake.locks, fake.unlocks);
    }
    EXPECT_GT(fake.atomic_adds, 0) << "the shared counters change through the hook";
}

TEST_F(BinkIoTest, TheRingWrapsAndRealignsToBlocksAfterASeek) {
    // A seek to an odd offset: the first block fills up to the next block boundary.
    EXPECT_EQ(read_frame(0x1234, 0x10), file(0x1234, 0x10));
    // The read ended at 0x1244, so this fill is short and the producer lands on the boundary at
    // 0x20000.
    ASSERT_EQ(io.idle(&io), 0x20000u - 0x1244);
    EXPECT_EQ(data().producer_offset, 0x20000u);
    // Reading the file through to its end crosses the ring's end twice.
    std::string all = read_frame(-1, 0x100);
    // With the 0x100 before them, eight reads of 0x9000 come to 0x48100 bytes, more than the ring
    // holds.
    for (int i = 0; i < 8; ++i) {
        io.idle(&io);
        all += read_frame(-1, 0x9000);
    }
    EXPECT_EQ(all, file(0x1244, uint32_t(all.size())));
    // The comparison above takes its length from what was read, so this catches reads that fell
    // short.
    EXPECT_GT(all.size(), 0x40000u);
    EXPECT_EQ(io.read_error, 0u);
}

TEST_F(BinkIoTest, AReadPastTheEndDeliversWhatIsThereAndFailsFromThenOn) {
    EXPECT_EQ(read_frame(file_size - 10, 20), file(file_size - 10, 10));
    EXPECT_EQ(io.read_error, 1u);
    int try_locks = fake.try_locks;
    int locks = fake.locks;
    // Offset 0 is well inside the file, yet the error stays and the read gives nothing.
    EXPECT_EQ(read_frame(0, 20), "");
    EXPECT_EQ(io.idle(&io), 0u);
    EXPECT_EQ(fake.try_locks, try_locks) << "a failed I/O takes no lock";
    EXPECT_EQ(fake.locks, locks);
}

TEST_F(BinkIoTest, IdleWithoutAFreeBlockOnlyReportsWhatIsHeld) {
    EXPECT_EQ(io.idle(&io), 0x20000u);
    EXPECT_EQ(io.idle(&io), 0x20000u);
    EXPECT_EQ(io.buffer_high_water, 0x40000u);
    read_frame(0, 0x100); // frees less than a block
    // Cleared so that the value checked below has to come from the idle, which reports what is
    // held even when the 0x100 free bytes are too few for a block.
    io.current_buffer_size = 0;
    uint64_t producer = data().producer_offset;
    EXPECT_EQ(io.idle(&io), 0u);
    EXPECT_EQ(data().producer_offset, producer);
    EXPECT_EQ(io.current_buffer_size, 0x40000u - 0x100);
}

TEST_F(BinkIoTest, SuspendedOrLockedOutIdlesReadNothing) {
    EXPECT_EQ(io.bg_control(&io, bink::bink_bg_suspend), 1u);
    int try_locks = fake.try_locks;
    EXPECT_EQ(io.idle(&io), 0u);
    EXPECT_EQ(fake.try_locks, try_locks) << "a suspended ring takes no lock";
    int locks = fake.locks;
    EXPECT_EQ(io.bg_control(&io, bink::bink_bg_suspend | bink::bink_bg_wait), 1u);
    EXPECT_EQ(fake.locks, locks + 1) << "waits for a read under way";

    EXPECT_EQ(io.bg_control(&io, bink::bink_bg_resume), 0u);
    EXPECT_EQ(io.bg_control(&io, bink::bink_bg_resume | bink::bink_bg_wait), 0u);
    EXPECT_EQ(data().producer_offset, 0x20000u) << "resuming with a wait idles once";

    fake.try_lock_succeeds = false;
    // A lost try-lock gives 0xFFFFFFFF, unlike the 0 of a suspended idle, and is reported through
    // lock_failed.
    EXPECT_EQ(io.idle(&io), 0xFFFFFFFFu);
    EXPECT_EQ(fake.lock_failures, 1);
    EXPECT_EQ(io.bg_control(&io, bink::bink_bg_query_lock), 0u);
    fake.try_lock_succeeds = true;
    EXPECT_EQ(io.bg_control(&io, bink::bink_bg_query_lock), 1u);
    EXPECT_EQ(fake.locks, fake.unlocks);
}

TEST_F(BinkIoTest, HeadersBypassTheRingAndTimesAreCounted) {
    char head[16];
    EXPECT_EQ(io.read_header(&io, 0x100, head, sizeof head), sizeof head);
    EXPECT_EQ(std::string(head, sizeof head), file(0x100, sizeof head));
    // The consumer moves past the 16 bytes read, so the -1 below goes on at 0x110.
    EXPECT_EQ(data().consumer_offset, 0x110u);
    EXPECT_EQ(io.buffer_bytes_held, 0u);
    EXPECT_EQ(io.read_header(&io, -1, head, sizeof head), sizeof head);
    EXPECT_EQ(std::string(head, sizeof head), file(0x110, sizeof head));

    uint32_t foreground = io.foreground_time;
    read_frame(0x200, 0x10); // a direct read: two looks at the clock around it
    EXPECT_GT(io.foreground_time, foreground);
    EXPECT_GT(io.total_time, 0u);
    // The 32 header bytes read above are not in this count.
    EXPECT_EQ(io.bytes_read, 0x10u);
    io.idle(&io);
    EXPECT_GT(io.idle_time, 0u) << "idles outside the layer's work count as idle time";
}

TEST_F(BinkIoTest, OpenRefusesNoNameAndMoviesOfFourGigabytes) {
    BinkIo other{};
    EXPECT_EQ(bink_io_open(&other, reinterpret_cast<const char*>(uintptr_t(0xFFFFFFFFu)), 0), 0);
    InputArchive huge = test::memory_archive(bytes, allocator);
    // Only the size field is changed, so no such data is needed; one byte less, the largest size
    // that fits 32 bits, is accepted below.
    huge.size = u64(1) << 32;
    EXPECT_EQ(bink_io_open(&other, reinterpret_cast<const char*>(&huge), 0), 0);
    huge.size = (u64(1) << 32) - 1;
    EXPECT_EQ(bink_io_open(&other, reinterpret_cast<const char*>(&huge), 0), 1);
    EXPECT_EQ(other.read_frame, bink_io_read_frame);

    // An open file handle starts where the archive stands.
    huge.position = 40;
    EXPECT_EQ(bink_io_open(&other, reinterpret_cast<const char*>(&huge),
                           bink::bink_open_file_handle),
              1);
    EXPECT_EQ(bink_io_data(&other).base_offset, 40u);
    EXPECT_EQ(bink_io_data(&other).file_handle, 1u);
}

} // namespace
} // namespace korvalin
