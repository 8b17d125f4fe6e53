/*
 * Encodes and decodes save blobs and compares them with those data_writer builds. A blob is a
 * 12-byte header and a payload; the header's word at 4 is the payload's size and the word at 8 the
 * size of the original data. The fixture's helpers turn the calls into functions on strings, free
 * the buffers and check what a refusal must leave behind.
 */
#include "script/savedata.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_allocator.h"
#include "tools/data_writer/data_writer.h"
#include "tools/data_writer/save_data.h"

#include <cstring>
#include <gtest/gtest.h>

namespace korvalin::test {
namespace {

class SavedataTest : public testing::Test {
protected:
    ~SavedataTest() override { EXPECT_EQ(allocator.live_blocks, 0u); }

    // size goes in as the length of the data and comes back as the length of the whole buffer, the
    // offset included.
    std::string encode(const std::string& data, u32 offset = 0) {
        void* out = nullptr;
        u32 size = u32(data.size());
        EXPECT_TRUE(savedata_encode(allocator, data.data(), out, size, offset));
        std::string blob(static_cast<const char*>(out), size);
        allocator.deallocate(out);
        return blob;
    }

    // The decoded bytes, or "false" when decoding refused (then out must be null, size 0).
    std::string decode(const std::string& buffer, u32 offset = 0) {
        // Starts as a pointer that is not null, so the check below proves that a refusal clears
        // it.
        void* out = reinterpret_cast<void*>(1);
        u32 size = u32(buffer.size());
        if (!savedata_decode(allocator, buffer.data(), out, size, offset)) {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(size, 0u);
            return "false";
        }
        EXPECT_EQ(reinterpret_cast<uintptr_t>(out) % 8, 0u);
        std::string data(static_cast<const char*>(out), size);
        allocator.deallocate(out);
        return data;
    }

    // Copies the bytes out, since a string's buffer plus an offset need not be aligned for a u32.
    static u32 word_at(const std::string& bytes, size_t offset) {
        u32 word;
        std::memcpy(&word, bytes.data() + offset, sizeof word);
        return word;
    }

    TestAllocator allocator;
};

TEST_F(SavedataTest, EncodingWritesTheHeaderTheDataWriterWrites) {
    std::string data = counting_bytes(150000); // three blocks
    std::string blob = encode(data);
    EXPECT_EQ(blob, data_writer::save_blob(data));
    EXPECT_EQ(blob.size(), 12 + word_at(blob, 4));
    EXPECT_EQ(word_at(blob, 8), data.size());
    EXPECT_EQ(decode(blob), data);

    std::string empty = encode("");
    // Empty data still has a payload of 8 bytes, so its blob is 20 bytes long.
    EXPECT_EQ(word_at(empty, 4), 8u);
    EXPECT_EQ(word_at(empty, 8), 0u);
    EXPECT_EQ(decode(empty), "");
}

TEST_F(SavedataTest, TheBlobStartsAtTheCallersOffset) {
    std::string blob = encode("some save", 16);
    ASSERT_EQ(blob.size(), 16 + data_writer::save_blob("some save").size());
    EXPECT_EQ(blob.substr(16), data_writer::save_blob("some save"));
    EXPECT_EQ(decode(blob, 16), "some save");
    // The buffer holds 27 bytes, more than a header, but only 11 of them follow the offset. The
    // length check has to count from there.
    EXPECT_EQ(decode(blob.substr(0, 16 + 11), 16), "false");
}

TEST_F(SavedataTest, ShortOrChangedBlobsAreRefused) {
    std::string blob = data_writer::save_blob("the data of a save");
    EXPECT_EQ(decode(blob.substr(0, 11)), "false");
    EXPECT_EQ(decode(blob.substr(0, blob.size() - 1)), "false");
    // One bit is flipped in each byte in turn, header included, so no field can change unnoticed.
    for (size_t at = 0; at < blob.size(); ++at) {
        std::string changed = blob;
        changed[at] = char(changed[at] ^ 0x20);
        EXPECT_EQ(decode(changed), "false") << "byte " << at;
    }
}

TEST_F(SavedataTest, APayloadThatPassesTheChecksumButNotItsContentsIsRefused) {
    // The text is 12 bytes long, so 12 is the right U and 11 and 13 miss it by one. The damaged
    // streams keep U at 12, so that they have to be refused for their contents.
    std::string stream = data_writer::block_stream("twelve bytes");
    const struct {
        const char* what;
        std::string blob;
    } cases[] = {
        {"U below the stream's total", data_writer::save_blob_around(stream, 11)},
        {"U above the stream's total", data_writer::save_blob_around(stream, 13)},
        {"a huge U", data_writer::save_blob_around(stream, 0xFFFFFFF0u)},
        {"a corrupt block",
         data_writer::save_blob_around(
             stream.substr(0, 12) + std::string(stream.size() - 12, '\x5a'), 12)},
        {"a block cut short",
         data_writer::save_blob_around(stream.substr(0, stream.size() - 3), 12)},
        {"no block at all", data_writer::save_blob_around(stream.substr(0, 8), 12)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode(c.blob), "false") << c.what;
}

} // namespace
} // namespace korvalin::test
