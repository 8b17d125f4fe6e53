// Merging placed navigation meshes: renumbering, welding open edges within the tolerance, the
// box tree, and merges too large for 16-bit indices.
#include "ai/navigation_merge.h"
#include "ai/navigation_tree.h"
#include "foundation/math/matrix_translation.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "tests/ai/navigation_fixture.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvalin::test {
namespace {

// Slots of a square from the writer's grid: 0 bottom, 1 right (along y), 2 top, 3 left.
constexpr u32 bottom = 0, right = 1, top = 2, left = 3;

Matrix4x4 at(f32 x, f32 y) {
    Matrix4x4 pose = Matrix4x4::identity();
    set_translation(pose, {x, y, 0});
    return pose;
}

struct Source {
    std::string text;
    Matrix4x4 pose;
};

// The merged block of the sources, freed with it.
struct Merged {
    Merged(const std::vector<Source>& sources, f32 tolerance) {
        std::vector<const u8*> blocks;
        std::vector<Matrix4x4> poses;
        for (const Source& source : sources) {
            words.push_back(aligned_block(data_writer::navigation_block(source.text)));
            poses.push_back(source.pose);
        }
        for (const std::vector<u32>& block : words)
            blocks.push_back(reinterpret_cast<const u8*>(block.data()));
        bytes = merge_navigation_mesh_data(default_allocator(), u32(blocks.size()), blocks.data(),
                                           poses.data(), tolerance);
    }
    ~Merged() { default_allocator().deallocate(bytes); }
    Merged(const Merged&) = delete;
    Merged& operator=(const Merged&) = delete;

    const NavigationMeshData& data() const {
        return *reinterpret_cast<const NavigationMeshData*>(bytes);
    }
    u16 neighbour(u32 polygon, u32 slot) const {
        return data().polygons()[polygon].neighbours[slot];
    }

    std::vector<std::vector<u32>> words;
    u8* bytes = nullptr;
};

TEST(NavigationMerge, TouchingEdgesOfDifferentMeshesWeldWithinTheTolerance) {
    const struct {
        const char* what;
        f32 second_x;
        f32 tolerance;
        bool welded;
    } cases[] = {
        {"touching", 1.0f, 0.1f, true},
        {"0.09 apart", 1.09f, 0.1f, true},
        {"0.11 apart", 1.11f, 0.1f, false},
        {"touching, tolerance 0", 1.0f, 0.0f, false},
        {"touching, tolerance below 0", 1.0f, -0.1f, false},
        {"0.5 apart, tolerance 0.6", 1.5f, 0.6f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Merged merged({{"grid 1 1\n", at(0, 0)}, {"grid 1 1\n", at(c.second_x, 0)}}, c.tolerance);
        ASSERT_NE(merged.bytes, nullptr);
        const NavigationMeshData& data = merged.data();
        EXPECT_EQ(data.polygon_count, 2u);
        EXPECT_EQ(data.vertex_count, 8u); // shared vertices are not merged
        EXPECT_EQ(merged.neighbour(0, right), c.welded ? 1 : nav_none);
        EXPECT_EQ(merged.neighbour(1, left), c.welded ? 0 : nav_none);
        for (u32 slot : {bottom, top})
            EXPECT_EQ(merged.neighbour(0, slot), nav_none);
        // Vertices carried by their poses, indices renumbered past the first mesh's.
        EXPECT_EQ(data.polygons()[1].vertices[0], 4u);
        EXPECT_FLOAT_EQ(data.vertices()[4].x, c.second_x);
        EXPECT_EQ(navigation_mesh_data_problem(merged.bytes, data.size()), nullptr);
    }
}

TEST(NavigationMerge, EdgesAlongYWeldWhicheverVertexWasStoredFirst) {
    // The shared edge runs along y: its ends tie on x, so each mesh keeps its own winding's first
    // vertex first, and the two meshes store it from opposite ends.
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped);
        Source west{"grid 1 1\n", at(0, 0)}, east{"grid 1 1\n", at(1, 0)};
        Merged merged(swapped ? std::vector<Source>{east, west} : std::vector<Source>{west, east},
                      0.1f);
        u32 w = swapped ? 1 : 0, e = 1 - w;
        EXPECT_EQ(merged.neighbour(w, right), e);
        EXPECT_EQ(merged.neighbour(e, left), w);
    }
    // Along x the ends differ in x: one order, one try.
    Merged stacked({{"grid 1 1\n", at(0, 0)}, {"grid 1 1\n", at(0, 1)}}, 0.1f);
    EXPECT_EQ(stacked.neighbour(0, top), 1);
    EXPECT_EQ(stacked.neighbour(1, bottom), 0);
}

TEST(NavigationMerge, EdgesOfOneSourceNeverWeldAndAThirdCopyTakesTheSlotOver) {
    // Two squares of one block whose edges coincide without sharing vertices stay apart.
    Merged one({{"grid 1 1\ngrid 1 1 origin=1,0,0\n", at(0, 0)}}, 0.1f);
    EXPECT_EQ(one.neighbour(0, right), nav_none);
    EXPECT_EQ(one.neighbour(1, left), nav_none);

    // The second and the third copy both weld to the first: the first then names the third,
    // the second still names the first.
    Merged three({{"grid 1 1\n", at(0, 0)}, {"grid 1 1\n", at(1, 0)}, {"grid 1 1\n", at(1, 0)}},
                 0.1f);
    EXPECT_EQ(three.neighbour(0, right), 2);
    EXPECT_EQ(three.neighbour(1, left), 0);
    EXPECT_EQ(three.neighbour(2, left), 0);
}

TEST(NavigationMerge, KeepsNeighboursWithinASourceAndBuildsANewTree) {
    // Two squares of one mesh beside one of another: the inner link is renumbered, the outer one
    // welded, and the tree covers all three.
    Merged merged({{"grid 1 1\n", at(-1, 0)}, {"grid 2 1\n", at(0, 0)}}, 0.1f);
    ASSERT_NE(merged.bytes, nullptr);
    EXPECT_EQ(merged.neighbour(1, right), 2);
    EXPECT_EQ(merged.neighbour(2, left), 1);
    EXPECT_EQ(merged.neighbour(0, right), 1);
    EXPECT_EQ(merged.data().node_count, 5u);
    NavigationMesh mesh(default_allocator(), Matrix4x4::identity(), merged.bytes);
    EXPECT_EQ(mesh.find_polygon({-0.5f, 0.5f, 0}), 0);
    EXPECT_EQ(mesh.find_polygon({1.5f, 0.5f, 0}), 2);
    Array<i32> corridor(default_allocator());
    EXPECT_TRUE(mesh.search_polygons(0, 2, {}, corridor));
    EXPECT_EQ(corridor.size(), 3u);

    Merged none({}, 0.1f);
    ASSERT_NE(none.bytes, nullptr);
    EXPECT_EQ(none.data().size(), 12u);
}

TEST(NavigationTree, OnePolygonIsALeafAndTwoHangUnderARootToTheEnd) {
    Merged single({{"grid 1 1\n", at(0, 0)}}, 0.1f);
    ASSERT_EQ(single.data().node_count, 1u);
    EXPECT_EQ(single.data().nodes()[0].value, 0);

    Merged pair({{"grid 2 1\n", at(0, 0)}}, 0.1f);
    ASSERT_EQ(pair.data().node_count, 3u);
    const NavTreeNode* nodes = pair.data().nodes();
    EXPECT_EQ(nodes[0].value, nav_tree_to_end);
    EXPECT_EQ(nodes[1].value, 0);
    EXPECT_EQ(nodes[2].value, 1);
    EXPECT_EQ((std::vector<f32>{nodes[0].min_x, nodes[0].min_y, nodes[0].max_x, nodes[0].max_y}),
              (std::vector<f32>{0, 0, 2, 1}));
}

TEST(NavigationTree, JoinsTheSmallestAreaFirstAndSkipsPastEachSubtree) {
    // A wide square far right of three small ones in a row: the two left ones join first, then
    // the third joins them (it left the heap first, so it is the first child), and the wide one
    // comes last. Each inner node skips to the node after its subtree.
    MeshFixture f("vertex 0,0,0\nvertex 1,0,0\nvertex 1,1,0\nvertex 0,1,0\nvertex 2,0,0\n"
                  "vertex 2,1,0\nvertex 3,0,0\nvertex 3,1,0\nvertex 10,0,0\nvertex 20,0,0\n"
                  "vertex 20,10,0\nvertex 10,10,0\n"
                  "polygon 0 1 2 3\npolygon 1 4 5 2\npolygon 4 6 7 5\npolygon 8 9 10 11\n");
    const NavigationMeshData& data = f.mesh.block();
    ASSERT_EQ(data.node_count, 7u);
    std::vector<i32> values;
    for (u32 i = 0; i < data.node_count; ++i)
        values.push_back(data.nodes()[i].value);
    EXPECT_EQ(values, (std::vector<i32>{nav_tree_to_end, -6, 2, -6, 0, 1, 3}));
    for (const Vector3& p : {Vector3{0.5f, 0.5f, 0}, Vector3{2.5f, 0.5f, 0}, Vector3{15, 5, 0}})
        EXPECT_GE(f.mesh.find_polygon(p), 0);
}

TEST(NavigationMerge, RefusesCountsPast16BitIndices) {
    // Headers alone: the counts are added up before anything past them is read.
    alignas(4) const u32 many_vertices[3] = {0, 40000, 0};
    alignas(4) const u32 many_polygons[3] = {40000, 0, 0};
    const Matrix4x4 poses[2] = {Matrix4x4::identity(), Matrix4x4::identity()};
    for (const u32* header : {many_vertices, many_polygons}) {
        const u8* blocks[2] = {reinterpret_cast<const u8*>(header),
                               reinterpret_cast<const u8*>(header)};
        LogCapture log;
        EXPECT_EQ(merge_navigation_mesh_data(default_allocator(), 2, blocks, poses, 0.1f), nullptr);
        EXPECT_TRUE(log.contains("past the 65,535 that 16-bit indices reach"));
    }
}

} // namespace
} // namespace korvalin::test
