/*
 * Cooks small triangle meshes, convex hulls and height fields from text, creates physics objects
 * from the blobs and checks what those objects report, down to their Bullet shapes. Mesh blobs go
 * in through a memory stream; a height field blob is first turned into a sample pointer, which a
 * descriptor then carries. Wrong, altered or cut blobs must give null. Refusals are also checked
 * through the error codes the fixture's callbacks gather, and reading those codes clears them for
 * the next check.
 */
#include "tests/platform_physx/physx_fixture.h"
#include "tools/data_writer/physics_cooking.h"

#include <BulletCollision/CollisionShapes/btBvhTriangleMeshShape.h>
#include <BulletCollision/CollisionShapes/btConvexHullShape.h>
#include <BulletCollision/CollisionShapes/btHeightfieldTerrainShape.h>

#include <cstring>

namespace korvalin::test {
namespace {

using data_writer::cook_convex_mesh;
using data_writer::cook_height_field;
using data_writer::cook_triangle_mesh;

// A unit square at z = 0, split along the diagonal from vertex 0 to vertex 2. Only the first
// triangle names a material, so the mixed case can be checked. The text ends in a newline so that
// a further directive can be appended.
const char* const quad = R"(
vertex 0 0 0
vertex 1 0 0
vertex 1 1 0
vertex 0 1 0
triangle 0 1 2 material 7
triangle 0 2 3
)";

// Gives null when the blob is refused; otherwise the caller must release the mesh. The blob may be
// a temporary, as it lives until the caller's full expression ends.
physx::TriangleMesh* triangle_mesh(physx::Physics& physics, const std::string& blob) {
    physx::MemoryInputStream stream(blob.data(), blob.size());
    return physics.create_triangle_mesh(stream);
}

physx::ConvexMesh* convex_mesh(physx::Physics& physics, const std::string& blob) {
    physx::MemoryInputStream stream(blob.data(), blob.size());
    return physics.create_convex_mesh(stream);
}

TEST_F(PhysxTest, ATriangleMeshReadsBackAsCooked) {
    // The same square is cooked twice, so that both index widths go through the same checks.
    for (const char* width : {"", "indices 32\n"}) {
        physx::TriangleMesh* mesh =
            triangle_mesh(*physics, cook_triangle_mesh(quad + std::string(width)));
        ASSERT_NE(mesh, nullptr);
        EXPECT_EQ(mesh->nb_vertices(), 4u);
        EXPECT_EQ(mesh->nb_triangles(), 2u);
        EXPECT_EQ(mesh->has_16bit_indices(), *width == '\0');
        EXPECT_EQ(mesh->vertices()[2].y, 1.0f);
        // The triangle array is untyped, so the cast must follow the reported width. Element 5 is
        // the last corner of the second triangle (0 2 3); reading 3 there shows that the whole
        // array has the right stride.
        uint32_t last = mesh->has_16bit_indices()
                            ? static_cast<const uint16_t*>(mesh->triangles())[5]
                            : static_cast<const uint32_t*>(mesh->triangles())[5];
        EXPECT_EQ(last, 3u);
        EXPECT_EQ(mesh->triangle_material_index(0), 7u);
        // In a mesh where another triangle names a material, a triangle without one reads 0; the
        // plain mesh below, where none does, reads 0xffff instead.
        EXPECT_EQ(mesh->triangle_material_index(1), 0u);
        EXPECT_EQ(mesh->local_bounds().maximum.x, 1.0f);
        ASSERT_NE(mesh->bullet_shape(), nullptr);
        EXPECT_EQ(mesh->bullet_shape()->getMeshInterface()->getNumSubParts(), 1);
        mesh->release();
    }
    physx::TriangleMesh* plain = triangle_mesh(
        *physics, cook_triangle_mesh("vertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\ntriangle 0 1 2\n"));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->triangle_material_index(0), 0xffffu);
    plain->release();
}

TEST_F(PhysxTest, AConvexBoxReadsBackWithOutwardPlanes) {
    // The numbers are half extents: y runs from -2 to 2 and z from -3 to 3. Six faces of four
    // corners make the 24 indices.
    physx::ConvexMesh* mesh = convex_mesh(*physics, cook_convex_mesh("box 1 2 3\n"));
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->nb_vertices(), 8u);
    EXPECT_EQ(mesh->nb_polygons(), 6u);
    EXPECT_EQ(mesh->nb_indices(), 24u);
    EXPECT_EQ(mesh->local_bounds().minimum.y, -2.0f);
    EXPECT_EQ(mesh->local_bounds().maximum.z, 3.0f);
    for (uint32_t i = 0; i < mesh->nb_polygons(); ++i) {
        physx::HullPolygon polygon;
        ASSERT_TRUE(mesh->polygon_data(i, polygon));
        EXPECT_EQ(polygon.nb_verts, 4u);
        // The faces' index ranges follow one another without gaps: face 5 starts at 20 and ends at
        // 24, the index count.
        EXPECT_EQ(polygon.index_base, 4 * i);
        // Every vertex lies on or behind every face: the planes face out.
        for (uint32_t v = 0; v < mesh->nb_vertices(); ++v) {
            const physx::Vec3& p = mesh->vertices()[v];
            EXPECT_LE(polygon.plane[0] * p.x + polygon.plane[1] * p.y + polygon.plane[2] * p.z +
                          polygon.plane[3],
                      1e-5f);
        }
    }
    physx::HullPolygon none;
    // Six faces are numbered 0 to 5, so 6 is the first number out of range.
    EXPECT_FALSE(mesh->polygon_data(6, none));
    EXPECT_EQ(mesh->bullet_shape()->getNumPoints(), 8);
    mesh->release();
}

// The row and column counts must be those the blob was cooked with. Otherwise the sample pointer
// is null, and it is the creation that fails and reports. The stride of 4 is the size in bytes of
// one cooked sample.
physx::HeightField* height_field(physx::Physics& physics, const std::string& blob, uint32_t rows,
                                 uint32_t columns) {
    physx::HeightFieldDesc desc;
    desc.nb_rows = rows;
    desc.nb_columns = columns;
    desc.samples.data = physx::cooked_height_field_samples(blob.data(), blob.size(), rows, columns);
    desc.samples.stride = 4;
    desc.thickness = -1000.0f;
    return physics.create_height_field(desc);
}

TEST_F(PhysxTest, AHeightFieldReadsBackItsSamplesAndSurface) {
    // A sample written 10/1/2 is height 10 with materials 1 and 2. Each line is one row, so this
    // is two rows of three columns.
    std::string blob = cook_height_field("row 0 10/1/2 20\nrow 30 60 50/3/4\n");
    physx::HeightField* field = height_field(*physics, blob, 2, 3);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->nb_rows(), 2u);
    EXPECT_EQ(field->nb_columns(), 3u);
    EXPECT_EQ(field->thickness(), -1000.0f);
    EXPECT_EQ(field->format(), physx::height_field_format_s16_tm);
    EXPECT_EQ(field->sample(0, 1).height, 10);
    EXPECT_EQ(field->sample(0, 1).material0, 1u);
    EXPECT_EQ(field->sample(1, 2).material1, 4u);
    EXPECT_EQ(field->height(1.0f, 2.0f), 50.0f);
    // Inside the first cell, on either side of its diagonal from sample (1, 0) to (0, 1): on the
    // plane of samples (0, 0), (1, 0) and (0, 1), then of (1, 1), (1, 0) and (0, 1).
    EXPECT_FLOAT_EQ(field->height(0.25f, 0.5f), 0.25f * 30 + 0.5f * 10);
    // Here x + z is 1.25, beyond the diagonal, so the slopes are taken from sample (1, 1): 60 -
    // 12.5 - 15 = 32.5. The point before has a sum of 0.75 and gives 7.5 + 5 = 12.5.
    EXPECT_FLOAT_EQ(field->height(0.75f, 0.5f), 60 - 0.25f * (60 - 10) - 0.5f * (60 - 30));
    // The collision shape, placed at bullet_origin, spans the grid from sample (0, 0).
    btVector3 low, high;
    // Bullet centres a height field shape on its own bounds, so without this offset the box would
    // straddle the origin instead of starting at sample (0, 0).
    btTransform place(
        btQuaternion::getIdentity(),
        btVector3(field->bullet_origin().x, field->bullet_origin().y, field->bullet_origin().z));
    field->bullet_shape()->getAabb(place, low, high);
    EXPECT_NEAR(low.x(), 0.0f, 0.1f);
    EXPECT_NEAR(high.x(), 1.0f, 0.1f);
    EXPECT_NEAR(low.y(), 0.0f, 0.1f);
    EXPECT_NEAR(high.y(), 60.0f, 0.1f);
    EXPECT_NEAR(high.z(), 2.0f, 0.1f);
    field->release();
}

TEST_F(PhysxTest, HeightFieldsNeedRegistrationAndAWholeBlob) {
    std::string blob = cook_height_field("row 1 2\nrow 3 4\n");
    // One byte short, then a column too many. Four failed lookups and one failed creation must
    // leave a single code, so the lookups themselves report nothing.
    EXPECT_EQ(physx::cooked_height_field_samples(blob.data(), blob.size() - 1, 2, 2), nullptr);
    EXPECT_EQ(physx::cooked_height_field_samples(blob.data(), blob.size(), 2, 3), nullptr);
    std::string old = blob;
    // Offset 4 is also where the damaged meshes below get their bad version.
    old[4] = 2;
    EXPECT_EQ(physx::cooked_height_field_samples(old.data(), old.size(), 2, 2), nullptr);
    EXPECT_EQ(height_field(*physics, old, 2, 2), nullptr);
    EXPECT_EQ(callbacks.taken_codes(), std::vector<int>{physx::error_invalid_parameter});

    // This physics object is created without height field registration. The blob is whole, so the
    // refusal has a different code from that for bad data.
    physx::Physics* unregistered = physx::create_base_physics(
        physx::physics_version, *foundation, physx::TolerancesScale(), false, nullptr);
    EXPECT_EQ(height_field(*unregistered, blob, 2, 2), nullptr);
    EXPECT_EQ(callbacks.taken_codes(), std::vector<int>{physx::error_invalid_operation});
    unregistered->release();
}

// Every cut of a valid blob, and each damage below, is refused with one invalid-parameter
// report: never read past, never a crash.
TEST_F(PhysxTest, DamagedMeshesAreRefusedWithCode4) {
    std::string triangles = cook_triangle_mesh(quad);
    std::string convex = cook_convex_mesh("box 1 1 1\n");
    // Takes the blob by value, so the original stays whole for the next case. It overwrites four
    // bytes, so the offset must lie at least four bytes before the end.
    auto damaged = [](std::string blob, size_t at, uint32_t value) {
        std::memcpy(blob.data() + at, &value, 4);
        return blob;
    };
    struct Case {
        const char* what;
        bool triangle;
        std::string blob;
    };
    // In the triangle blob the vertices start at 20 and take 4 * 12 = 48 bytes, so the indices
    // start at 68. In the convex blob they start at 44 and take 8 * 12 = 96; 16 more bytes skip
    // the first face's plane. Four corners from index 30 then run past the 24 indices. 0x7fc00000
    // is a NaN, and 0x40000000 is 2.0f, above the box's maximum of 1.
    std::vector<Case> cases = {
        {"bad version", true, damaged(triangles, 4, 2)},
        {"unknown flag", true, damaged(triangles, 8, 8)},
        {"vertex count past the end", true, damaged(triangles, 12, 1000000)},
        {"triangle count past the end", true, damaged(triangles, 16, 0x7fffffff)},
        {"index past the vertices", true, damaged(triangles, 20 + 48, 9)},
        {"not a number", true, damaged(triangles, 20, 0x7fc00000)},
        {"convex bad tag", false, damaged(convex, 0, 0)},
        {"convex too many vertices", false, damaged(convex, 8, 300)},
        {"convex bounds inverted", false, damaged(convex, 20, 0x40000000)},
        {"convex polygon past the indices", false, damaged(convex, 44 + 96 + 16, (30u << 16) | 4u)},
    };
    // Starts with the empty blob and stops one byte short of the whole one, which would be
    // accepted.
    for (size_t cut = 0; cut < triangles.size(); ++cut)
        cases.push_back({"cut triangle mesh", true, triangles.substr(0, cut)});
    for (size_t cut = 0; cut < convex.size(); ++cut)
        cases.push_back({"cut convex mesh", false, convex.substr(0, cut)});
    for (const Case& c : cases) {
        if (c.triangle)
            EXPECT_EQ(triangle_mesh(*physics, c.blob), nullptr) << c.what;
        else
            EXPECT_EQ(convex_mesh(*physics, c.blob), nullptr) << c.what;
        EXPECT_EQ(callbacks.taken_codes(), std::vector<int>{physx::error_invalid_parameter})
            << c.what;
    }
}

} // namespace
} // namespace korvalin::test
