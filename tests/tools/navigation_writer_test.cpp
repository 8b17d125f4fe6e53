// Navigation blocks from text: neighbours by shared edges, and the box tree the engine builds.
#include "tools/data_writer/navigation_writer.h"

#include "ai/navigation_tree.h"
#include "foundation/memory/scoped_temp_allocator.h"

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

TEST(NavigationWriter, TakesItsTreeFromTheEngineBuilder) {
    std::vector<uint32_t> one = words_of(navigation_block("grid 1 1\n"));
    ASSERT_EQ(one[2], 1u);
    EXPECT_EQ(one.back(), 0u); // a single leaf for polygon 0

    // The block holds exactly what the engine's builder makes of its polygons and vertices.
    const std::string text = "grid 8 1 size=2 origin=0,0,1\ngrid 3 2 origin=0,5,0\n";
    std::vector<uint32_t> block = words_of(navigation_block(text));
    ASSERT_EQ(block[0], 14u);
    ASSERT_EQ(block[2], 27u);
    const auto* polygons = reinterpret_cast<const NavPolygon*>(&block[3]);
    const auto* vertices = reinterpret_cast<const Vector3*>(&block[3 + 14 * 6]);
    ScopedTempAllocator temp(thread_temp_pool());
    PolygonTreeNode* root = build_polygon_tree(temp, polygons, 14, vertices);
    ASSERT_NE(root, nullptr);
    PodArray<NavTreeNode> nodes(temp);
    bool ok = false;
    flatten_polygon_tree(root, nodes, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(nodes.size(), 27u);
    EXPECT_EQ(std::memcmp(nodes.data(), &block[3 + 14 * 6 + block[1] * 3], 27 * 20), 0);
}

} // namespace
} // namespace korvalin::data_writer
