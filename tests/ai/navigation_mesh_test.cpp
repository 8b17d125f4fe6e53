// Point queries, obstruction and the block check of navigation meshes over blocks the data
// writer makes.
#include "tests/ai/navigation_fixture.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>

namespace korvalin::test {
namespace {

// Two unit squares side by side: polygon 0 is [0,1]x[0,1], polygon 1 is [1,2]x[0,1].
const char* pair_text = "grid 2 1\n";
// Four unit squares: 0 and 1 in the lower row, 2 and 3 above them.
const char* square_text = "grid 2 2\n";
// One square at z = 0 and one right above it at z = 3.
const char* floors_text = "grid 1 1\ngrid 1 1 origin=0,0,3\n";

void expect_point(const Vector3& actual, const Vector3& expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-5f);
    EXPECT_NEAR(actual.y, expected.y, 1e-5f);
    EXPECT_NEAR(actual.z, expected.z, 1e-5f);
}

TEST(NavigationMesh, FindsThePolygonAPointStandsOn) {
    struct Case {
        const char* what;
        const char* mesh;
        Vector3 point;
        i32 found, nearest;
    };
    const Case cases[] = {
        {"an empty block", "", {0, 0, 0}, -1, -1},
        {"inside", pair_text, {1.5f, 0.5f, 0.2f}, 1, 1},
        // Inside both, equally far from their plane: the first leaf in tree order.
        {"on the shared edge", pair_text, {1, 0.5f, 0}, 0, 0},
        {"nearer the lower floor", floors_text, {0.5f, 0.5f, 1}, 0, 0},
        {"nearer the upper floor", floors_text, {0.5f, 0.5f, 2.5f}, 1, 1},
        // The boxes are widened by 0.001: the polygon still scores by its edge distance.
        {"0.0005 outside the box", "grid 1 1\n", {1.0005f, 0.5f, 0}, 0, 0},
        {"0.002 outside the box", "grid 1 1\n", {1.002f, 0.5f, 0}, -1, 0},
        {"far off the mesh", pair_text, {10, 0.5f, 0}, -1, 1},
        {"far off the other side", pair_text, {-10, 0.5f, 4}, -1, 0},
        // First three vertices on one line: no plane, never a match.
        {"a degenerate polygon",
         "vertex 0,0,0\nvertex 1,0,0\nvertex 2,0,0\nvertex 1,1,0\npolygon 0 1 2 3\n",
         {1, 0.5f, 0},
         -1,
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MeshFixture f(c.mesh);
        EXPECT_EQ(f.mesh.find_polygon(c.point), c.found);
        EXPECT_EQ(f.mesh.find_nearest_polygon(c.point), c.nearest);
    }
    MeshFixture empty("");
    EXPECT_EQ(empty.mesh.polygon_count(), 0u);
    EXPECT_EQ(empty.mesh.vertex_count(), 0u);
}

TEST(NavigationMesh, AnswersInTheWorldThroughItsPose) {
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[3][0] = 10; // moved 10 along x
    pose.m[3][2] = 1;
    MeshFixture f(pair_text, pose);
    EXPECT_EQ(f.mesh.find_polygon({10.5f, 0.5f, 1}), 0);
    EXPECT_EQ(f.mesh.find_polygon({0.5f, 0.5f, 0}), -1);
    expect_point(f.mesh.vertex(1), {11, 0, 1});
    expect_point(f.mesh.project_to_polygon({10.5f, 0.5f, 7}, 0), {10.5f, 0.5f, 1});
    // Centres stay in the local frame.
    expect_point(f.mesh.polygon_center(1), {1.5f, 0.5f, 0});
    Vector3 p{12.5f, 0.5f, 1};
    EXPECT_TRUE(f.mesh.constrain_to_polygon(p, 1));
    expect_point(p, {12, 0.5f, 1});
}

TEST(NavigationMesh, UpdatePolygonFollowsAMovingPoint) {
    struct Case {
        const char* what;
        const char* mesh;
        i32 from;
        Vector3 point;
        i32 obstructed; // -1: none
        i32 polygon;
        bool moved;
        Vector3 out;
    };
    const Case cases[] = {
        {"inside: dropped onto the plane",
         pair_text,
         0,
         {0.5f, 0.5f, 0.3f},
         -1,
         0,
         false,
         {0.5f, 0.5f, 0}},
        {"0.05 into a neighbour", pair_text, 0, {1.05f, 0.5f, 0}, -1, 1, false, {1.05f, 0.5f, 0}},
        {"into an obstructed neighbour", pair_text, 0, {1.05f, 0.5f, 0}, 1, 0, true, {1, 0.5f, 0}},
        // 0.2 outside polygon 0 and about 0.206 outside polygon 1: within 0.1 more, so 1 is
        // taken, and the point is pulled onto its bottom edge's line, then its left edge's.
        {"a neighbour less than 0.1 farther",
         pair_text,
         0,
         {0.95f, -0.2f, 0},
         -1,
         1,
         true,
         {1, 0, 0}},
        // About 0.36 outside polygon 1: 0.1 or more farther, so 0 stays.
        {"a neighbour 0.1 or more farther",
         pair_text,
         0,
         {0.7f, -0.2f, 0},
         -1,
         0,
         true,
         {0.7f, 0, 0}},
        // 0.25 outside both the right (slot 1) and the upper (slot 2) neighbour of polygon 0.
        {"the lower slot on a tie", square_text, 0, {1.25f, 1.25f, 0}, -1, 1, true, {1.25f, 1, 0}},
        {"a polygon past the mesh",
         pair_text,
         7,
         {0.5f, 0.5f, 0.3f},
         -1,
         7,
         false,
         {0.5f, 0.5f, 0.3f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MeshFixture f(c.mesh);
        f.mesh.set_obstructed(c.obstructed, true);
        Vector3 point = c.point;
        i32 polygon = c.from;
        Vector3 normal{9, 9, 9};
        EXPECT_EQ(f.mesh.update_polygon(point, polygon, normal), c.moved);
        EXPECT_EQ(polygon, c.polygon);
        expect_point(point, c.out);
        if (c.polygon == 7)
            expect_point(normal, {0, 0, 0});
        else
            expect_point(normal, {0, 0, 1});
    }
}

TEST(NavigationMesh, ConstrainsAndProjectsOntoAPolygon) {
    MeshFixture f("vertex 0,0,0\nvertex 2,0,1\nvertex 2,2,1\nvertex 0,2,0\npolygon 0 1 2 3\n");
    // Beyond a corner: onto the right edge's line, then the upper edge's.
    Vector3 corner{3, 3, 1.5f};
    EXPECT_TRUE(f.mesh.constrain_to_polygon(corner, 0));
    expect_point(corner, {2, 2, 1});
    Vector3 inside{1, 1, 0.5f};
    EXPECT_FALSE(f.mesh.constrain_to_polygon(inside, 0));
    expect_point(inside, {1, 1, 0.5f});
    // Onto the sloped plane z = x / 2 along its normal (-2, 0, 4).
    expect_point(f.mesh.project_to_polygon({0, 1, 2.5f}, 0), {1, 1, 0.5f});
    // Polygon indices past the mesh change nothing.
    EXPECT_FALSE(f.mesh.constrain_to_polygon(corner, 1));
    expect_point(f.mesh.project_to_polygon({1, 2, 3}, -1), {1, 2, 3});
    expect_point(f.mesh.polygon_center(1), {0, 0, 0});
    expect_point(f.mesh.polygon_center(0), {1, 1, 0.5f});
}

TEST(NavigationMesh, ObstructionIsAFlagPerPolygon) {
    MeshFixture f("grid 40 1\n");
    f.mesh.set_obstructed(33, true);
    f.mesh.set_obstructed(1, true);
    f.mesh.set_obstructed(1, false);
    f.mesh.set_obstructed(40, true); // past the mesh: nothing
    for (i32 p = -1; p <= 40; ++p)
        EXPECT_EQ(f.mesh.is_obstructed(p), p == 33) << p;
    // Obstruction moves nothing and leaves the point queries alone.
    EXPECT_EQ(f.mesh.find_polygon({33.5f, 0.5f, 0}), 33);
}

// Words of a two-square block: header 3, polygons from 3 (6 words each), vertices from 15 (3
// each), nodes from 33 (5 each: the root, then leaves for polygons 0 and 1).
TEST(NavigationMeshData, RefusesEveryDamagedBlock) {
    std::vector<u32> good = aligned_block(data_writer::navigation_block(pair_text));
    ASSERT_EQ(good.size(), 3u + 12 + 18 + 15);
    auto bytes = [](std::vector<u32>& words) { return reinterpret_cast<u8*>(words.data()); };
    EXPECT_EQ(navigation_mesh_data_problem(bytes(good), good.size() * 4), nullptr);
    EXPECT_EQ(navigation_mesh_data_problem(empty_navigation_mesh_data(), 12), nullptr);

    auto set_u16 = [&](std::vector<u32>& words, u32 byte, u16 value) {
        std::memcpy(bytes(words) + byte, &value, 2);
    };
    auto set_word = [](std::vector<u32>& words, u32 word, u32 value) { words[word] = value; };
    const u32 polygon0 = 12, polygon1 = 36; // byte offsets
    struct Case {
        const char* what;
        std::function<void(std::vector<u32>&)> damage;
        u64 size_change;
    };
    const Case cases[] = {
        {"cut short", [](std::vector<u32>&) {}, 1},
        {"too many polygons", [&](std::vector<u32>& w) { set_word(w, 0, 70000); }, 0},
        {"a vertex past the table", [&](std::vector<u32>& w) { set_u16(w, polygon0 + 2, 6); }, 0},
        {"two vertices", [&](std::vector<u32>& w) { set_u16(w, polygon1 + 4, 0xFFFF); }, 0},
        {"a neighbour past the table", [&](std::vector<u32>& w) { set_u16(w, polygon0 + 12, 2); },
         0},
        {"a neighbour across no edge",
         [&](std::vector<u32>& w) { set_u16(w, polygon0 + 12 + 10, 1); }, 0},
        {"a leaf past the polygons", [&](std::vector<u32>& w) { set_word(w, 33 + 9, 2); }, 0},
        {"a vertex not finite", [&](std::vector<u32>& w) { set_word(w, 15 + 4, 0x7FC00000); }, 0},
        {"a box not finite", [&](std::vector<u32>& w) { set_word(w, 33 + 2, 0x7F800000); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u32> block = good;
        c.damage(block);
        EXPECT_NE(navigation_mesh_data_problem(bytes(block), block.size() * 4 - c.size_change),
                  nullptr);
    }
    // Four polygons: the root, then two inner nodes of two leaves each (node 1 skips to 4).
    std::vector<u32> tree = aligned_block(data_writer::navigation_block(square_text));
    const u32 node1_value = 3 + 4 * 6 + 9 * 3 + 5 + 4;
    ASSERT_EQ(tree[node1_value], u32(-4));
    EXPECT_EQ(navigation_mesh_data_problem(bytes(tree), tree.size() * 4), nullptr);
    // A skip to itself would walk forever.
    for (u32 skip : {u32(-1), u32(-8)}) {
        tree[node1_value] = skip;
        EXPECT_NE(navigation_mesh_data_problem(bytes(tree), tree.size() * 4), nullptr) << skip;
    }
}

TEST(NavigationMeshData, ARefusedBlockGivesAnEmptyMeshAndALine) {
    std::vector<u32> block = aligned_block(data_writer::navigation_block(pair_text));
    block[3 + 6 + 1] = 0x00070005; // polygon 1's vertex slot 3 names vertex 7 of 6
    LogCapture log;
    NavigationMesh* mesh = make_navigation_mesh(default_allocator(), Matrix4x4::identity(),
                                                reinterpret_cast<const u8*>(block.data()),
                                                block.size() * 4, "the test level");
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->polygon_count(), 0u);
    EXPECT_EQ(mesh->find_nearest_polygon({0.5f, 0.5f, 0}), -1);
    EXPECT_TRUE(log.contains("the test level has a polygon vertex past the vertex table"));
    delete_object(default_allocator(), mesh);
}

} // namespace
} // namespace korvalin::test
