#include "foundation/io/bundle_entry.h"
#include "tests/support/data_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>
#include <string>

namespace korvalin {
namespace {

namespace writer = data_writer;

// An entry's body: what follows its type and name.
std::string body_of(const writer::Resource& resource,
                    writer::ByteOrder order = writer::ByteOrder::little) {
    return writer::bundle_entry(resource, {}, 0, order).substr(16);
}

std::string u32_bytes(u32 value) {
    return std::string(reinterpret_cast<const char*>(&value), 4);
}

class BundleEntrySkip : public testing::Test {
protected:
    // Skips the entry at the start of bytes, followed by a marker word.
    bool skip(const std::string& body, bool swap = false) {
        bytes = body + "NEXT";
        archive = test::memory_archive(bytes, allocator, swap);
        return skip_bundle_entry(archive);
    }

    test::TestAllocator allocator;
    std::string bytes;
    InputArchive archive;
};

TEST_F(BundleEntrySkip, PassesOverTheTableAndTheDataOfEveryVariant) {
    const struct {
        std::vector<size_t> sizes;
        u64 moved;
    } cases[] = {{{}, 8}, {{100, 28}, 8 + 24 + 128}, {{0, 0, 70000}, 8 + 36 + 70000}};
    for (const auto& c : cases) {
        writer::Resource resource{"t", "n", {}};
        for (size_t size : c.sizes)
            resource.variants.push_back({{}, std::string(size, 'd'), "stream data"});
        ASSERT_TRUE(skip(body_of(resource)));
        EXPECT_EQ(archive.position, c.moved);
        // The data was passed over without being read: the stream stands at the table's end.
        EXPECT_EQ(archive.stream->tell(), 8 + 12 * c.sizes.size());
        char next[4];
        ASSERT_TRUE(archive.read(next, 4));
        EXPECT_EQ(std::string(next, 4), "NEXT");
    }
}

TEST_F(BundleEntrySkip, ReadsTheTableSwappedWhenTheArchiveSwaps) {
    writer::Resource resource{"t", "n", {{{}, "abc", ""}, {{}, "defgh", ""}}};
    std::string big = body_of(resource, writer::ByteOrder::big);
    EXPECT_EQ(big.substr(0, 4), std::string("\0\0\0\2", 4));
    ASSERT_TRUE(skip(big, /*swap=*/true));
    EXPECT_EQ(archive.position, 8 + 24 + 8u);
}

TEST_F(BundleEntrySkip, DamagedBodiesFailTheArchive) {
    std::string head = u32_bytes(2) + u32_bytes(0);
    std::string variant_a = u32_bytes(0) + u32_bytes(0xfffffff0u) + u32_bytes(0);
    std::string variant_b = u32_bytes(0) + u32_bytes(0x20) + u32_bytes(0);
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"a count larger than the data", u32_bytes(1000) + u32_bytes(0) + variant_b},
        {"a table cut short", head + variant_b},
        {"data past the end", u32_bytes(1) + u32_bytes(0) + variant_b},
        // In 32 bits the sizes would add up to 0x10 and land inside the data.
        {"sizes that wrap 32 bits", head + variant_a + variant_b + std::string(0x20, 'd')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        EXPECT_FALSE(skip(c.body));
        EXPECT_TRUE(archive.failed());
    }
}

} // namespace
} // namespace korvalin
