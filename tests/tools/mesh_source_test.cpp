/*
 * Builds meshes from box sizes, OBJ text and convex cooking text, then checks the shared vertex
 * and index layout. A vertex is eight floats: position, normal and texture coordinates. The
 * helpers read this layout and compare each triangle's winding with its stored normal, and the
 * three shape tests all rely on them. The last test checks that bad OBJ text is refused with a
 * message that names the cause.
 */
#include "tools/data_writer/mesh_source.h"

#include <array>
#include <cmath>
#include <gtest/gtest.h>
#include <stdexcept>

namespace korvalin::data_writer {
namespace {

using Vec3 = std::array<float, 3>;

// The index must be that of an existing vertex, as nothing here checks it.
Vec3 position(const MeshSource& mesh, uint32_t v) {
    const float* p = &mesh.vertices[v * MeshSource::floats_per_vertex];
    return {p[0], p[1], p[2]};
}
// The normal follows the three position floats, hence the 3.
Vec3 normal(const MeshSource& mesh, uint32_t v) {
    const float* p = &mesh.vertices[v * MeshSource::floats_per_vertex + 3];
    return {p[0], p[1], p[2]};
}

// Every triangle winds counter-clockwise about its corners' normal.
void expect_wound_by_normals(const MeshSource& mesh) {
    // Writing the bound as t + 2 < size avoids the unsigned wrap that size - 2 would give for an
    // empty mesh.
    for (size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
        Vec3 a = position(mesh, mesh.indices[t]), b = position(mesh, mesh.indices[t + 1]),
             c = position(mesh, mesh.indices[t + 2]);
        Vec3 u = {b[0] - a[0], b[1] - a[1], b[2] - a[2]},
             w = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        // The cross product of the two edges from corner a points to the side from which a, b, c
        // run counter-clockwise.
        Vec3 n = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
        // Only the first corner's normal is compared, which stands for the whole triangle as long
        // as its corners share one.
        Vec3 given = normal(mesh, mesh.indices[t]);
        // The comparison is strict, so a triangle without area, whose cross product is zero, fails
        // too.
        EXPECT_GT(n[0] * given[0] + n[1] * given[1] + n[2] * given[2], 0.0f)
            << "triangle " << t / 3;
    }
}

TEST(MeshSource, ABoxHasFourCornersAFaceWoundOutwards) {
    MeshSource box = box_mesh(2, 4, 6);
    // Corners are not shared between faces, since each face needs its own normal: 6 x 4 = 24
    // vertices, and 6 x 2 triangles x 3 = 36 indices.
    ASSERT_EQ(box.vertices.size(), 24u * MeshSource::floats_per_vertex);
    ASSERT_EQ(box.indices.size(), 36u);
    // Bounds are the minimum, the maximum and a radius. Half of 2, 4, 6 is 1, 2, 3, and the corner
    // lies sqrt(1 + 4 + 9) from the origin.
    const float bounds[7] = {-1, -2, -3, 1, 2, 3, std::sqrt(14.0f)};
    for (int i = 0; i < 7; ++i)
        EXPECT_FLOAT_EQ(box.bounds[i], bounds[i]) << i;
    expect_wound_by_normals(box);
    // Each face's corners span the texture from 0 to 1.
    for (uint32_t v = 0; v < 4; ++v) {
        float s = box.vertices[v * 8 + 6], t = box.vertices[v * 8 + 7];
        EXPECT_TRUE((s == 0 || s == 1) && (t == 0 || t == 1));
    }
}

TEST(MeshSource, ObjFacesBecomeFansSharingEqualCorners) {
    // A quad with coordinates and normals, written with negative indices for its last corner,
    // and a triangle without normals.
    MeshSource mesh = obj_mesh("# a quad\n"
                               "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                               "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
                               "vn 0 0 1\n"
                               "o ignored\n"
                               "f 1/1/1 2/2/1 3/3/1 -1/-1/-1\n"
                               "f 1 3 2\n");
    // The quad fans out from its first corner as 0 1 2 and 0 2 3, reusing vertices 0 and 2. The
    // triangle uses the same positions but has another normal, so it gets new vertices 4 to 6.
    EXPECT_EQ(mesh.indices, (std::vector<uint32_t>{0, 1, 2, 0, 2, 3, 4, 5, 6}));
    ASSERT_EQ(mesh.vertices.size(), 7u * MeshSource::floats_per_vertex);
    EXPECT_EQ(mesh.vertices[3 * 8 + 6], 0.0f); // corner 4's coordinate (0, 1)
    EXPECT_EQ(mesh.vertices[3 * 8 + 7], 1.0f);
    // The corners (0,0,0), (1,1,0), (1,0,0) run clockwise seen from +z, so the computed normal is
    // -z.
    EXPECT_EQ(normal(mesh, 4), (Vec3{0, 0, -1})); // the second face's own, facing away
    expect_wound_by_normals(mesh);
    // The radius is measured from the origin, not from the middle of the box: the farthest corner
    // is (1, 1, 0).
    EXPECT_FLOAT_EQ(mesh.bounds[6], std::sqrt(2.0f));
}

// A wedge as the physics cooking text gives it: each face flat, fanned, wound outwards, with the
// face's coordinates on its nearest axes; a text cooking refuses is refused alike.
TEST(MeshSource, AConvexTextsFacesAreDrawnFlat) {
    MeshSource wedge = convex_mesh("# a wedge rising along y\n"
                                   "vertex 0 0 0\nvertex 2 0 0\nvertex 2 4 0\nvertex 0 4 0\n"
                                   "vertex 0 4 1\nvertex 2 4 1\n"
                                   "polygon 0 3 2 1\npolygon 3 4 5 2\npolygon 0 1 5 4\n"
                                   "polygon 0 4 3\npolygon 1 2 5\n");
    // Three quads and two triangles give 3 x 4 + 2 x 3 = 18 corners, none shared between faces,
    // and 3 x 2 + 2 = 8 triangles.
    ASSERT_EQ(wedge.vertices.size(), 18u * MeshSource::floats_per_vertex);
    ASSERT_EQ(wedge.indices.size(), 3u * 8);
    expect_wound_by_normals(wedge);
    EXPECT_EQ(normal(wedge, 0), (Vec3{0, 0, -1}));
    // Vertices follow the order of the polygons: the three quads take 0 to 11 and the first
    // triangle 12 to 14, so 16 belongs to "polygon 1 2 5", the side at x = 2.
    EXPECT_EQ(normal(wedge, 16), (Vec3{1, 0, 0}));
    // The slope turns least from z: its corner (2, 0, 0) has coordinates (2, 0).
    EXPECT_EQ(wedge.vertices[9 * 8 + 6], 2.0f);
    EXPECT_EQ(wedge.vertices[9 * 8 + 7], 0.0f);
    const float bounds[7] = {0, 0, 0, 2, 4, 1, std::sqrt(21.0f)};
    for (int i = 0; i < 7; ++i)
        EXPECT_FLOAT_EQ(wedge.bounds[i], bounds[i]) << i;
    EXPECT_EQ(convex_mesh("box 1 1 1\n").indices.size(), 36u);
    // The polygon names vertices 1 and 2, but only vertex 0 is declared.
    EXPECT_THROW(convex_mesh("vertex 0 0 0\npolygon 0 1 2\n"), std::invalid_argument);
}

TEST(MeshSource, UnreadableObjIsRefusedWithItsLine) {
    // OBJ indices count from 1, so 0 is refused, and 3 is out of range when only two vertices come
    // before the face.
    const std::pair<const char*, const char*> cases[] = {
        {"v 0 0 0\nv 1 0 0\nf 1 2 3\n", "line 3: index 3"},
        {"v 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 2 0\n", "index 0"},
        {"v 0 0 0\nv 1 0 0\nf 1 2\n", "three corners"},
        {"v 0 0\n", "line 1: 'v' takes 3"},
        {"v 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 x 3\n", "'x' is not an index"},
    };
    for (auto [text, message] : cases) {
        try {
            obj_mesh(text);
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

} // namespace
} // namespace korvalin::data_writer
