/*
 * Writes unpacked resource databases into a temporary directory with the data writer and checks
 * what the reader makes of them: lookups, streams, preference order, refusal of damaged bytes, and
 * reload. A test usually writes the sample content, opens it through the fixture's create(), and
 * then queries the database member. The sample's five records and two properties fix the mask
 * values and byte offsets used below, so a change to it must be carried through to them.
 */
#include "resource/exploded_database_file_system.h"
#include "tests/resource/resource_test_ids.h"
#include "tests/support/data_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_allocator.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace korvalin {
namespace {

namespace writer = data_writer;

using test::id;

// Three resources make five records: one for boot, three for logo, one for menu. The logo variants
// start with different letters, so the first byte read tells which variant was chosen, and only
// the "B" variant has a stream, of 8 bytes.
writer::Content sample() {
    return {{"A", "B"},
            {{"lua", "boot", {{{}, "boot", ""}}},
             {"texture", "logo", {{{}, "plain", ""}, {{"B"}, "b", "b stream"}, {{"A"}, "a", ""}}},
             {"lua", "menu", {{{}, "menu", ""}}}}};
}

// The database is freed in TearDown rather than in a destructor so that the block count can be
// checked afterwards. Arrays and streams that tests make from the same allocator are locals of the
// test body, gone by then, so a leaked one shows up in the count too.
class ExplodedDatabaseTest : public testing::Test {
protected:
    void TearDown() override {
        delete_object(allocator, database);
        EXPECT_EQ(allocator.live_blocks, 0u);
    }

    // Frees the previous database first, so a test may call this repeatedly. A refused file leaves
    // the member null, which is also its state before the first call.
    ExplodedDatabaseFileSystem* create() {
        delete_object(allocator, database);
        database = create_exploded_database(allocator, directory.path().c_str(), allocator);
        return database;
    }

    std::string database_path() { return directory / "exploded_database.db"; }

    test::TempDirectory directory;
    test::TestAllocator allocator;
    ExplodedDatabaseFileSystem* database = nullptr;
};

// The folder is the id's top byte and the file name all 16 hex digits, in lower case with leading
// zeros kept: 0x01a2... goes to "01/01a2...". The writer builds the path with its own function, so
// the last check holds the two to the same rule.
TEST(DataFilePath, IsTheTopByteThenTheWholeId) {
    EXPECT_STREQ(DataFilePath(0x01a2b3c4d5e6f708ull).text, "data/01/01a2b3c4d5e6f708");
    EXPECT_STREQ(DataFilePath(0xff00000000000000ull).text, "data/ff/ff00000000000000");
    EXPECT_EQ(writer::data_file_path(0x01a2b3c4d5e6f708ull), "data/01/01a2b3c4d5e6f708");
}

TEST_F(ExplodedDatabaseTest, ReadsRecordsInStoredOrderWithTheirFiles) {
    writer::Content content = sample();
    // The first number is the format version, the second the trailing value that a version 5 file
    // ends with.
    writer::write_unpacked(directory.path(), content, {5, 0xabcdef});
    ASSERT_NE(create(), nullptr);
    EXPECT_EQ(database->trailing_value(), 0xabcdefu);
    EXPECT_STREQ(database->root_directory(), directory.path().c_str());
    ASSERT_EQ(database->properties().size(), 2u);
    EXPECT_EQ(database->properties()[1], id("B"));

    Array<const DatabaseRecord*> records(allocator);
    database->find_records(id("texture"), id("logo"), records);
    ASSERT_EQ(records.size(), 3u);
    const writer::Resource& logo = content.resources[1];
    // Records come back in the order in which the variants were written, not in property order:
    // plain, "B", "A". Only index 1 carries a stream.
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(records[i]->data_file, writer::data_file_id(logo, i));
        EXPECT_EQ(database->record_has_stream(*records[i]), i == 1);
    }
    // A property's place in the list is its bit in the mask: "B" is at index 1, so its mask is 1
    // << 1 = 2.
    EXPECT_EQ(database->record_properties(*records[1]), 2u);
    EXPECT_GT(database->record_last_modified(*records[0]), 0u);

    SharedHandle<InputStream> stream = database->open_record_stream(*records[1], allocator);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->size, 8u);
    EXPECT_FALSE(database->open_record_stream(*records[0], allocator));

    EXPECT_TRUE(database->has(id("lua"), id("menu")));
    EXPECT_FALSE(database->has(id("lua"), id("absent")));
    // A "boot" exists, but as "lua": type and name must match in the same record.
    EXPECT_FALSE(database->has(id("texture"), id("boot")));
}

TEST_F(ExplodedDatabaseTest, AVersion4DatabaseHasNoTrailingValue) {
    writer::write_unpacked(directory.path(), sample(), {4, 0});
    ASSERT_NE(create(), nullptr);
    // With no value stored in the file, the reader answers with all bits set, not with zero.
    EXPECT_EQ(database->trailing_value(), 0xffffffffu);
    EXPECT_TRUE(database->has(id("lua"), id("boot")));
}

TEST_F(ExplodedDatabaseTest, TheLastPreferenceOrderSetIsTheOneInForce) {
    writer::write_unpacked(directory.path(), sample());
    ASSERT_NE(create(), nullptr);
    Array<u64> order(allocator);
    order.push_back(id("A"));
    database->set_property_order(order);
    // The array is reused, now holding only "B". Had the first order stayed in force, the "A"
    // variant would be opened and the byte would be 'a'.
    order[0] = id("B");
    database->set_property_order(order);
    SharedHandle<InputStream> stream = database->open(id("texture"), id("logo"), allocator);
    ASSERT_TRUE(stream);
    InputArchive data(stream, 0, stream->size);
    EXPECT_EQ(data.size, 1u);
    EXPECT_EQ(data.read_value<char>(), 'b');
}

TEST_F(ExplodedDatabaseTest, AMissingDataFileMakesItsResourceMissing) {
    writer::Content content = sample();
    writer::write_unpacked(directory.path(), content);
    std::string lost =
        directory / writer::data_file_path(writer::data_file_id(content.resources[0], 0));
    // Removed before the database is opened: opening it does not fail over a lost data file. The
    // record stays in the table with a modification time of 0, open() fails with a log line, and
    // other resources still open.
    ASSERT_EQ(std::remove(lost.c_str()), 0);
    ASSERT_NE(create(), nullptr);

    test::LogCapture log;
    EXPECT_FALSE(database->open(id("lua"), id("boot"), allocator));
    EXPECT_TRUE(log.contains("Missing data file"));
    Array<const DatabaseRecord*> records(allocator);
    database->find_records(id("lua"), id("boot"), records);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(database->record_last_modified(*records[0]), 0u);
    EXPECT_TRUE(database->open(id("lua"), id("menu"), allocator));
}

TEST_F(ExplodedDatabaseTest, ADatabaseThatCannotBeReadWholeIsRefused) {
    test::LogCapture log;
    EXPECT_EQ(create(), nullptr);
    EXPECT_TRUE(log.contains("Cannot read the resource database"));

    writer::write_unpacked(directory.path(), sample());
    // Layout behind the offsets: 8 bytes of header with the record count at byte 4, then records
    // of 36 bytes, then the property count and the properties. With five records the property
    // count starts at 8 + 5 * 36 = 188.
    std::string whole = test::read_whole_file(database_path());
    // Read little-endian this is 0x0fffffff records. At 36 bytes each that is over 9 GB, more than
    // 32 bits can hold, so the count has to be checked without a wrapping product.
    std::string huge_count =
        whole.substr(0, 4) + std::string("\xff\xff\xff\x0f", 4) + whole.substr(8);
    std::string huge_properties = whole;
    huge_properties[8 + 5 * 36] = '\x7f';
    // Swaps the first two records, bytes 8 to 43 with 44 to 79. The length and both counts stay
    // right, so only the order check can refuse this file.
    std::string out_of_order =
        whole.substr(0, 8) + whole.substr(8 + 36, 36) + whole.substr(8, 36) + whole.substr(8 + 72);
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"cut in the header", whole.substr(0, 6)},
        {"cut in a record", whole.substr(0, 8 + 36 + 20)},
        {"cut in the property list", whole.substr(0, 8 + 5 * 36 + 4 + 3)},
        {"cut before the trailing value", whole.substr(0, whole.size() - 2)},
        {"a record count past the file", huge_count},
        {"a property count past the file", huge_properties},
        {"records out of order", out_of_order},
    };
    // Only the database file is replaced; the data files stay from the first write.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_whole_file(database_path(), c.bytes);
        EXPECT_EQ(create(), nullptr);
        EXPECT_TRUE(log.contains("is damaged"));
    }
}

TEST_F(ExplodedDatabaseTest, ReloadKeepsTheTablesWhenTheNewFileIsDamaged) {
    writer::Content content = sample();
    writer::write_unpacked(directory.path(), content);
    ASSERT_NE(create(), nullptr);

    test::LogCapture log;
    // Four bytes, less than the header. The failed reload must leave the old tables answering.
    test::write_whole_file(database_path(), "junk");
    EXPECT_FALSE(database->reload());
    EXPECT_TRUE(database->has(id("lua"), id("boot")));

    content.resources.push_back({"lua", "added", {{{}, "added", ""}}});
    writer::write_unpacked(directory.path(), content);
    EXPECT_TRUE(database->reload());
    EXPECT_TRUE(database->has(id("lua"), id("added")));
}

TEST_F(ExplodedDatabaseTest, ReloadKeepsThePreferenceOrderWhenThePropertiesMove) {
    writer::Content content = sample();
    writer::write_unpacked(directory.path(), content);
    ASSERT_NE(create(), nullptr);
    Array<u64> order(allocator);
    order.push_back(id("B"));
    database->set_property_order(order);

    // The new data lists the same properties the other way round: their mask bits swap.
    content.properties = {"B", "A"};
    // "B" moves from index 1 to index 0, so its mask goes from 2 to 1. An order kept as masks
    // would now prefer "A" and read 'a'; it has to be worked out again from the property ids.
    writer::write_unpacked(directory.path(), content);
    ASSERT_TRUE(database->reload());
    SharedHandle<InputStream> stream = database->open(id("texture"), id("logo"), allocator);
    ASSERT_TRUE(stream);
    InputArchive data(stream, 0, stream->size);
    EXPECT_EQ(data.read_value<char>(), 'b') << "B is still the preferred property";
}

} // namespace
} // namespace korvalin
