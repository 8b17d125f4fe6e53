// Navigation blocks from text: neighbours by shared edges and the box tree's layout.
#include "tools/data_writer/navigation_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace korvalin::data_writer {
namespace {

std::vector<uint32_t> words_of(const std::string& bytes) {
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

uint16_t half(const std::vector<uint32_t>& words, uint32_t byte) {
    uint16_t value;
    std::memcpy(&value, reinterpret_cast<const char*>(words.data()) + byte, 2);
    return value;
}

TEST(NavigationWriter, LinksPolygonsThatShareAnEdge) {
    // A triangle and a square sharing the edge of vertices 1 and 2, in opposite directions.
    std::vector<uint32_t> w = words_of(navigation_block("vertex 0,0,0\nvertex 1,0,0\n"
                                                        "vertex 1,1,0\nvertex 2,0,0\n"
                                                        "vertex 2,1,0\npolygon 0 1 2\n"
                                                        "polygon 1 3 4 2\n"));
    ASSERT_EQ(w.size(), 3u + 2 * 6 + 5 * 3 + 3 * 5);
    EXPECT_EQ(w[0], 2u);
    EXPECT_EQ(w[1], 5u);
    EXPECT_EQ(w[2], 3u);
    const uint32_t triangle = 12, square = 36;
    EXPECT_EQ(half(w, triangle + 6), 0xFFFF); // three used slots
    EXPECT_EQ(half(w, triangle + 12 + 2), 1); // edge 1 -> 2 borders the square
    EXPECT_EQ(half(w, square + 12 + 6), 0);   // its edge 2 -> 1 borders the triangle
    for (uint32_t slot : {0u, 2u, 3u, 4u, 5u})
        EXPECT_EQ(half(w, triangle + 12 + 2 * slot), 0xFFFF) << slot;

    // The root covers both and runs to the end; then the leaves, left to right.
    const uint32_t root = 3 + 12 + 15;
    EXPECT_EQ(w[root + 4], 0x80000000u);
    EXPECT_EQ(w[root + 5 + 4], 0u);
    EXPECT_EQ(w[root + 10 + 4], 1u);
    float box[4];
    std::memcpy(box, &w[root], sizeof box);
    EXPECT_EQ(std::vector<float>(box, box + 4), (std::vector<float>{0, 0, 2, 1}));
}

TEST(NavigationWriter, BuildsOneLeafOrABalancedTree) {
    std::vector<uint32_t> one = words_of(navigation_block("grid 1 1\n"));
    ASSERT_EQ(one[2], 1u);
    EXPECT_EQ(one.back(), 0u); // a single leaf for polygon 0

    // Eight squares in a row: the root, then halves of four whose inner nodes skip past them.
    std::vector<uint32_t> row = words_of(navigation_block("grid 8 1 size=2 origin=0,0,1\n"));
    ASSERT_EQ(row[2], 15u);
    const uint32_t nodes = 3 + 8 * 6 + 18 * 3;
    auto value = [&](uint32_t i) { return int32_t(row[nodes + 5 * i + 4]); };
    EXPECT_EQ(value(0), INT32_MIN);
    EXPECT_EQ(value(1), -8); // the left half ends where the right half starts
    EXPECT_EQ(value(8), INT32_MIN);
    EXPECT_EQ(value(2), -5);
    EXPECT_EQ(value(3), 0);
    EXPECT_EQ(value(4), 1);
}

} // namespace
} // namespace korvalin::data_writer
