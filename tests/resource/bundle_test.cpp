/*
 * Packs small bundles with the data writer, puts them in a temporary directory and reads them back
 * through Bundle, comparing entries, stream offsets, log text and byte counts. A bundle is read
 * forwards only: open lists the index, set_property_order picks the variants, and open_entry moves
 * on to the named entry, passing over those before it, so the order of the calls decides what is
 * found. Damage is done at two levels. Contents spoiled before packing still arrive in well-formed
 * blocks and give missing entries, while a packed file may be cut short, which loses its later
 * entries, or have a corrupt block, which ends the process.
 */
#include "resource/bundle.h"
#include "resource/crash_report.h"
#include "resource/disk_file_system.h"
#include "tests/resource/byte_strings.h"
#include "tests/resource/resource_test_ids.h"
#include "tests/support/crash_report_folder.h"
#include "tests/support/data_fixture.h"
#include "tests/support/locked_test_allocator.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>
#include <string>

namespace korvalin {
namespace {

namespace writer = data_writer;

using test::id;
using test::read_archive;
using test::u32_bytes;

// a, b and c, with b's data spread over several deflated blocks.
writer::Content three_entries() {
    // Each variant is its properties, its data and its stream bytes. b has a default variant and
    // one for B, while c has one for A alone. The only stream bytes before c's are the two of
    // "sb", and several tests count on that order.
    return {{"", "A", "", "B"},
            {{"lua", "a", {{{}, "data of a", ""}}},
             {"lua", "b", {{{}, test::counting_bytes(200000), ""}, {{"B"}, "b with B", "sb"}}},
             {"lua", "c", {{{"A"}, "data of c", "stream of c"}}}}};
}

// Each test gets a directory and an allocator of its own. The disk is built from the directory's
// path, so it has to be declared after the directory.
class BundleTest : public testing::Test {
protected:
    // Runs once the locals of the test body are gone, so a block still live here was leaked by a
    // bundle, an array or an archive.
    void TearDown() override { EXPECT_EQ(allocator.live_blocks(), 0u); }

    // Writes a bundle file with these contents as "bundle".
    void write(const std::string& contents) {
        // The contents are packed as they are, valid or not: damage put into them reaches the
        // entry parser instead of stopping at the blocks.
        test::write_whole_file(directory / "bundle", writer::bundle_file(contents));
    }

    test::TempDirectory directory;
    test::LockedTestAllocator allocator;
    DiskFileSystem disk{directory.path().c_str()};
};

TEST_F(BundleTest, ListsItsIndexAndServesEntriesAheadSkippingTheOthers) {
    write(writer::bundle_contents(three_entries()));
    Bundle bundle(&disk, "bundle", "bundle.stream", allocator);
    EXPECT_EQ(bundle.bytes_read(), 0u);
    Array<PackageEntry> entries(allocator);
    // An entry already in the array shows that open appends: this one must stay first, with the
    // bundle's three after it.
    entries.push_back(PackageEntry{7, 7, {1, {1}}});
    ASSERT_TRUE(bundle.open(entries));

    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].type, 7u);
    const char* names[] = {"a", "b", "c"};
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i + 1].type, id("lua"));
        EXPECT_EQ(entries[i + 1].name, id(names[i]));
        // The index gives type and name only, so the properties stay empty even for b and c, which
        // have variants under B and A.
        EXPECT_EQ(entries[i + 1].properties.count, 0u);
    }
    // Empty slots name no property: the two named ones own bits 1 and 2.
    const Array<u64>& properties = bundle.property_order().properties();
    ASSERT_EQ(properties.size(), 2u);
    EXPECT_EQ(properties[0], id("A"));
    EXPECT_EQ(properties[1], id("B"));

    Array<u64> order(allocator);
    order.push_back(id("B"));
    order.push_back(id("A"));
    bundle.set_property_order(order);
    // A is bit 1 and B is bit 2, so with both in the order the mask is 1 + 2 = 3, whichever was
    // pushed first.
    EXPECT_EQ(bundle.property_order().active_mask(), 3u);

    BundleEntry a = bundle.open_entry(id("lua"), id("a"));
    ASSERT_FALSE(a.missing);
    EXPECT_EQ(read_archive(a.archive), "data of a");
    u64 early = bundle.bytes_read();
    EXPECT_GT(early, 0u);
    // b's data fills several blocks, so serving a must leave part of the file unread; equality
    // here would mean the whole bundle was read up front.
    EXPECT_LT(early, bundle.size());

    BundleEntry c = bundle.open_entry(id("lua"), id("c"));
    ASSERT_FALSE(c.missing);
    EXPECT_EQ(read_archive(c.archive), "data of c");
    // b's stream data lies before c's in the companion.
    EXPECT_EQ(c.stream_offset, 2u);
    EXPECT_EQ(c.stream_size, 11u);
    EXPECT_GT(bundle.bytes_read(), early);

    bundle.close();
    // Closing brings the count up to the full size even when the reader stopped early, so progress
    // measured by it can reach its end.
    EXPECT_EQ(bundle.bytes_read(), bundle.size());
    EXPECT_EQ(bundle.size(), test::read_whole_file(directory / "bundle").size());
    test::LogCapture log;
    EXPECT_TRUE(bundle.open_entry(id("lua"), id("c")).missing);
}

TEST_F(BundleTest, TheStreamOffsetOfAVariantFollowsTheOnesBefore) {
    writer::Content content{
        {"A", "B"},
        {{"t", "first", {{{}, "", "12345"}}},
         {"t", "n", {{{}, "x", "0123"}, {{"A"}, "y", "456789"}, {{"B"}, "z", "ab"}}}}};
    write(writer::bundle_contents(content));
    Bundle bundle(&disk, "bundle", "", allocator);
    Array<PackageEntry> entries(allocator);
    ASSERT_TRUE(bundle.open(entries));
    Array<u64> order(allocator);
    order.push_back(id("B"));
    // With B alone active the third variant is chosen over the default and A. Its stream data
    // starts after the 5 bytes of "first", the 4 of the default and the 6 of A, at 15.
    bundle.set_property_order(order);
    BundleEntry entry = bundle.open_entry(id("t"), id("n"));
    ASSERT_FALSE(entry.missing);
    EXPECT_EQ(read_archive(entry.archive), "z");
    EXPECT_EQ(entry.stream_offset, 5u + 4u + 6u);
    EXPECT_EQ(entry.stream_size, 2u);
}

TEST_F(BundleTest, OpensRegionsOfItsStreamCompanion) {
    ThreadRegistry registry{"main"};
    // The queue has to exist before the stream's archive is taken, and goes only after that
    // archive, a temporary, has been read and destroyed. TearDown then finds the allocator empty.
    create_file_queue(default_allocator(), registry, allocator);
    test::write_whole_file(directory / "bundle.stream", test::counting_bytes(100000));
    Bundle bundle(&disk, "bundle", "bundle.stream", allocator);
    // The bundle itself is never opened or even written: a stream region needs only the
    // companion's name. The region ends at 4096 + 65536 = 69632, inside the 100000 bytes.
    FileOpenRequest request = bundle.open_stream(4096, 65536);
    EXPECT_STREQ(request.path, "bundle.stream");
    EXPECT_EQ(request.region_offset, 4096);
    EXPECT_EQ(request.region_size, 65536);
    EXPECT_EQ(read_archive(request.take_archive()),
              test::counting_bytes(100000).substr(4096, 65536));
    destroy_file_queue(default_allocator());
}

TEST_F(BundleTest, RefusesNamesThatDoNotFitAndFilesThatAreMissing) {
    test::LogCapture log;
    // No file of this name is written either, so the log text is what tells a refused name from a
    // file that could not be opened.
    std::string long_name(32, 'n');
    write(writer::bundle_contents(three_entries()));
    Array<PackageEntry> entries(allocator);

    Bundle too_long(&disk, long_name.c_str(), "", allocator);
    EXPECT_FALSE(too_long.open(entries));
    EXPECT_TRUE(log.contains("too long"));

    Bundle missing(&disk, "no_such_bundle", "", allocator);
    EXPECT_FALSE(missing.open(entries));
    EXPECT_TRUE(log.contains("Cannot open bundle 'no_such_bundle'"));
    EXPECT_TRUE(entries.empty());

    // A stream name too long leaves the bundle readable, without a stream companion.
    std::string long_stream = "bundle.patch_10.stream" + std::string(10, 's');
    Bundle without_stream(&disk, "bundle", long_stream.c_str(), allocator);
    EXPECT_TRUE(without_stream.open(entries));
    EXPECT_STREQ(without_stream.stream_name(), "");
}

TEST_F(BundleTest, AnEntryNotAheadIsMissingAndTheSearchEndsWithTheIndex) {
    test::LogCapture log;
    write(writer::bundle_contents(three_entries()));
    Bundle bundle(&disk, "bundle", "", allocator);
    Array<PackageEntry> entries(allocator);
    ASSERT_TRUE(bundle.open(entries));
    EXPECT_FALSE(bundle.open_entry(id("lua"), id("b")).missing);
    // a lies behind b and cannot be reached again. Looking for it uses up the rest of the index,
    // which is why c, still ahead before this call, is missing afterwards.
    EXPECT_TRUE(bundle.open_entry(id("lua"), id("a")).missing);
    EXPECT_TRUE(log.contains("has no entry"));
    // The search read to the end of the index and no further.
    EXPECT_TRUE(bundle.open_entry(id("lua"), id("c")).missing);
}

std::string contents_with_entry_body(const std::string& body) {
    // "bad" must stay last, so that its body is the tail of the contents and can be swapped
    // without moving anything else. "first" gives each case an intact entry to read before the
    // damage.
    writer::Content content{{}, {{"lua", "first", {{{}, "ok", ""}}}, {"lua", "bad", {}}}};
    std::string contents = writer::bundle_contents(content);
    // Replace the last entry's body (8 bytes: no variants) with the damaged one.
    return contents.substr(0, contents.size() - 8) + body;
}

TEST_F(BundleTest, DamagedContentsGiveMissingEntriesNeverWildReads) {
    std::string one_variant = u32_bytes(1) + u32_bytes(0);
    // The 3 is the size of the variant's data: followed by only "ab", it promises one byte more
    // than there is. With a variant count of 2, this single record leaves the table one short.
    std::string record = u32_bytes(0) + u32_bytes(3) + u32_bytes(0);
    const struct {
        const char* what;
        std::string contents;
        bool opens;
    } cases[] = {
        {"an entry count past the index", u32_bytes(1000) + std::string(256, '\0'), false},
        {"an index cut short", writer::bundle_contents(three_entries()).substr(0, 4 + 256 + 40),
         false},
        {"a header cut short", u32_bytes(0) + std::string(100, '\0'), false},
        {"a variant count past the data", contents_with_entry_body(u32_bytes(5000) + u32_bytes(0)),
         true},
        {"a variant table cut short",
         contents_with_entry_body(u32_bytes(2) + u32_bytes(0) + record), true},
        {"data past the end", contents_with_entry_body(one_variant + record + "ab"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        write(c.contents);
        Bundle bundle(&disk, "bundle", "", allocator);
        Array<PackageEntry> entries(allocator);
        // Damage to the header or index fails the open and must leave no entries behind; damage in
        // an entry's body shows only when that entry is reached.
        EXPECT_EQ(bundle.open(entries), c.opens);
        if (!c.opens) {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        BundleEntry first = bundle.open_entry(id("lua"), id("first"));
        ASSERT_FALSE(first.missing);
        EXPECT_EQ(read_archive(first.archive), "ok");
        EXPECT_TRUE(bundle.open_entry(id("lua"), id("bad")).missing);
        EXPECT_TRUE(log.contains("is damaged at or before the entry"));
    }
}

TEST_F(BundleTest, ATruncatedFileLosesOnlyTheEntriesItNoLongerHolds) {
    test::LogCapture log;
    std::string file = writer::bundle_file(writer::bundle_contents(three_entries()));
    // a's data is near the start and survives, while c, the last entry, loses its end with the 100
    // bytes.
    test::write_whole_file(directory / "bundle", file.substr(0, file.size() - 100));
    Bundle bundle(&disk, "bundle", "", allocator);
    Array<PackageEntry> entries(allocator);
    ASSERT_TRUE(bundle.open(entries));
    EXPECT_FALSE(bundle.open_entry(id("lua"), id("a")).missing);
    EXPECT_TRUE(bundle.open_entry(id("lua"), id("c")).missing);

    // A header promising more than the file can hold does not open.
    std::string header = u32_bytes(0) + std::string("\xff\xff\xff\xff\xff\x00\x00\x00", 8);
    // The size is little-endian 0xFFFFFFFFFF, just under 2^40 bytes. The blocks after the 12-byte
    // header are kept whole, so only the promised size is wrong.
    test::write_whole_file(directory / "bundle", header + file.substr(12));
    Bundle absurd(&disk, "bundle", "", allocator);
    EXPECT_FALSE(absurd.open(entries));
    EXPECT_TRUE(log.contains("is damaged"));
}

TEST_F(BundleTest, ACorruptBlockIsFatalAndNamesTheBundle) {
    std::string file = writer::bundle_file(writer::bundle_contents(three_entries()));
    // Damage the second block's zlib data (the first holds the header and stays intact).
    u32 first_size;
    std::memcpy(&first_size, file.data() + 12, 4);
    // Each block is preceded by its packed size in 4 bytes, so the second begins after the 12-byte
    // header, the first size and the first block's bytes.
    size_t second = 12 + 4 + first_size;
    // Fifty bytes are changed, starting ten into the block's data; its size field stays intact, so
    // the block is still found and read, and fails on inflating.
    for (size_t i = second + 4 + 10; i < second + 4 + 60; ++i)
        file[i] = char(file[i] ^ 0x5a);
    test::write_whole_file(directory / "0123456789abcdef", file);
    // A death test's child runs the body again, in a temporary directory of its own: the report
    // goes to the run's report folder, which the child inherits.
    test::CrashReportFolder folder;
    std::string report = folder.report("bundle");
    // Asking for c makes the child pass through b's blocks, the damaged one among them. The
    // process must exit with code 1 there, so nothing after that call runs.
    EXPECT_EXIT(
        {
            crash_report_create(report.c_str(), nullptr);
            Bundle bundle(&disk, "0123456789abcdef", "", allocator);
            Array<PackageEntry> entries(allocator);
            bundle.open(entries);
            bundle.open_entry(id("lua"), id("c"));
        },
        testing::ExitedWithCode(1),
        "Corrupt game data in block: .*Try reinstalling the game.\nFile: 0123456789abcdef");
    // The parent reads the report the child wrote, which shows that the bundle's name reaches the
    // file as well as the error output.
    EXPECT_NE(test::read_whole_file(report).find("File: 0123456789abcdef"), std::string::npos);
}

} // namespace
} // namespace korvalin
