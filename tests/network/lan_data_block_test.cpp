// Lobby data blocks: pairs set and found, and chunks written, stored, and refused.
#include "network/lan/lan_data_block.h"

#include "network/bit_stream.h"
#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalin::test {
namespace {

using Bytes = std::vector<u8>;

// Built from pointer and length, since the block holds NULs between keys and values that would end
// a C string early.
std::string contents(const LanDataBlock& block) {
    return std::string(reinterpret_cast<const char*>(block.data()), block.size());
}

// The datagram of each chunk of the block.
std::vector<Bytes> chunks_of(const LanDataBlock& block, u8 type) {
    std::vector<Bytes> out;
    for (u32 i = 0; i < block.chunk_count(); ++i) {
        // Sized for a full chunk, then cut to the length write_chunk returns, so a shorter last
        // chunk keeps its real size.
        Bytes datagram(LanDataBlock::chunk_header + LanDataBlock::chunk_size);
        datagram.resize(block.write_chunk(type, i, datagram.data()));
        out.push_back(datagram);
    }
    return out;
}

bool store(LanDataBlock& block, Bytes datagram) {
    BitStream body;
    body.init(datagram.data(), u32(datagram.size()));
    // Consumes the type byte, as store_chunk expects the stream to stand at the total length that
    // follows it.
    body.read_u8();
    return block.store_chunk(body);
}

TEST(LanDataBlock, PairsAreSetInPlaceOfTheOldAndFound) {
    TestAllocator allocator;
    LanDataBlock block(allocator);
    EXPECT_EQ(block.find("map"), nullptr);
    EXPECT_TRUE(block.set("map", "dunes"));
    EXPECT_TRUE(block.set("mode", "duel"));
    // Setting the value a key already has reports false and leaves the order of the pairs alone.
    EXPECT_FALSE(block.set("map", "dunes"));
    // The length is given because the literal has NULs inside: 4 + 6 + 5 + 5 = 20 bytes.
    EXPECT_EQ(contents(block), std::string("map\0dunes\0mode\0duel\0", 20));
    // A new value moves the pair to the end.
    EXPECT_TRUE(block.set("map", "cliffs"));
    EXPECT_EQ(contents(block), std::string("mode\0duel\0map\0cliffs\0", 21));
    EXPECT_STREQ(block.find("map"), "cliffs");
    EXPECT_STREQ(block.find("mode"), "duel");
    // A key matches only as a whole; "mod" is just the start of "mode".
    EXPECT_EQ(block.find("mod"), nullptr);
    // Nothing beyond the largest block a receiver stores.
    std::string big(LanDataBlock::max_size, 'x');
    // The value alone fills max_size, so the key and the two NULs push the pair 5 bytes over.
    EXPECT_FALSE(block.set("big", big.c_str()));
    EXPECT_EQ(block.find("big"), nullptr);
}

TEST(LanDataBlock, ChunksCarryTheBlockAcross) {
    TestAllocator allocator;
    LanDataBlock sent(allocator), received(allocator);
    std::string value(2500 - 5, 'v'); // with "key" and both NULs
    ASSERT_TRUE(sent.set("key", value.c_str()));
    ASSERT_EQ(sent.size(), 2500u);
    std::vector<Bytes> chunks = chunks_of(sent, 9);
    ASSERT_EQ(chunks.size(), 3u);
    std::vector<size_t> sizes;
    for (const Bytes& chunk : chunks)
        sizes.push_back(chunk.size() - LanDataBlock::chunk_header);
    EXPECT_EQ(sizes, (std::vector<size_t>{1024, 1024, 452}));
    // The header is big-endian: type 9, total 0x000009C4 = 2500, then chunk index 1.
    EXPECT_EQ(Bytes(chunks[1].begin(), chunks[1].begin() + 7), (Bytes{9, 0, 0, 0x09, 0xC4, 0, 1}));

    // A missing chunk leaves a hash that differs; the next round completes it.
    EXPECT_TRUE(store(received, chunks[2]));
    EXPECT_TRUE(store(received, chunks[0]));
    // The size is the total from the header, so it reads 2500 even while the middle chunk is
    // missing.
    EXPECT_EQ(received.size(), 2500u);
    EXPECT_NE(received.hash(), sent.hash());
    for (const Bytes& chunk : chunks)
        EXPECT_TRUE(store(received, chunk));
    EXPECT_EQ(received.hash(), sent.hash());
    EXPECT_STREQ(received.find("key"), value.c_str());
}

TEST(LanDataBlock, ChunksThatCannotBeStoredWholeChangeNothing) {
    TestAllocator allocator;
    LanDataBlock block(allocator);
    ASSERT_TRUE(block.set("a", "b"));
    const u64 before = block.hash();
    struct Case {
        const char* what;
        Bytes datagram;
    };
    // Totals here are 4 bytes unless the row says otherwise. 0x00010001 is 65537, one past 64 KiB;
    // a total of 4 has only chunk 0; a total of 0x0800 = 2048 makes two chunks, so chunk 0 must
    // carry 1024 bytes, not one.
    const Case cases[] = {
        {"header cut short", {9, 0, 0, 0, 4, 0}},
        {"total over 64 KiB", Bytes{9, 0, 1, 0, 1, 0, 0, 'x'}},
        {"index past the chunks", {9, 0, 0, 0, 4, 0, 1, 'w', 'x', 'y', 'z'}},
        {"empty total", {9, 0, 0, 0, 0, 0, 0}},
        {"short chunk", {9, 0, 0, 0, 4, 0, 0, 'w', 'x', 'y'}},
        {"short middle chunk", {9, 0, 0, 8, 0, 0, 0, 'x'}},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(store(block, c.datagram)) << c.what;
        EXPECT_EQ(block.hash(), before) << c.what;
        EXPECT_EQ(block.size(), 4u) << c.what;
    }
    // Received bytes that end inside a pair are read as far as they go.
    ASSERT_TRUE(store(block, {9, 0, 0, 0, 5, 0, 0, 'k', 0, 'v', 0, 'j'}));
    EXPECT_STREQ(block.find("k"), "v");
    // The fifth byte starts a key with no NUL after it, so it is not a pair.
    EXPECT_EQ(block.find("j"), nullptr);
}

} // namespace
} // namespace korvalin::test
