/*
 * Checks the queries that read an actor's shapes back as plain data, and how scaling treats the
 * skin that shapes carry. The fixture cooks three small meshes and builds one actor with six
 * shapes of different kinds, so that a shape's index in the list selects its kind. Queries return
 * false or 0 when the index or kind does not fit, and otherwise fill their out parameters with
 * world poses, sizes and pointers into the mesh data. The last test scales shapes in place on an
 * actor of its own.
 */
#include "platform/physx/convex_mesh.h"
#include "platform/physx/shape.h"
#include "platform/physx/triangle_mesh.h"
#include "tests/physics/physics_fixture.h"
#include "tools/data_writer/physics_cooking.h"

namespace korvalin::test {
namespace {

using data_writer::cook_convex_mesh;
using data_writer::cook_height_field;
using data_writer::cook_triangle_mesh;

// One static actor at z = 5 with a shape of every kind that answers a query.
class ActorShapeData : public ActorWorldTest {
protected:
    void SetUp() override {
        ActorWorldTest::SetUp();
        std::string convex = cook_convex_mesh("box 0.5 0.5 0.5\n");
        std::string triangles =
            cook_triangle_mesh("vertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\ntriangle 0 1 2\n");
        std::string field = cook_height_field("row 2 4\nrow 6 8\n");
        hull = sdk.create_convex_mesh(convex.data(), u32(convex.size()));
        mesh = sdk.create_triangle_mesh(triangles.data(), u32(triangles.size()));
        heights = sdk.create_height_field(field.data(), u32(field.size()), 2, 2);
        ASSERT_TRUE(hull && mesh && heights);

        // The list below fixes the indices that the test uses: 0 box, 1 sphere, 2 capsule, 3
        // convex mesh, 4 triangle mesh, 5 height field. A shape added in the middle would shift
        // them.
        ActorShapeDescription capsule = shape_description(shape_kind_capsule);
        capsule.geometry.capsule = {0.5f, 1.0f};
        ActorShapeDescription convex_shape = shape_description(shape_kind_convex_mesh);
        convex_shape.geometry.convex_mesh = hull;
        ActorShapeDescription mesh_shape = shape_description(shape_kind_triangle_mesh);
        mesh_shape.geometry.triangle_mesh = mesh;
        ActorShapeDescription field_shape =
            shape_description(shape_kind_height_field, 0, translation(0, 2, 0));
        // Heights are scaled by 0.5, rows are 1 apart and columns 2 apart, three different
        // numbers, so that a mixed-up scale shows in the results.
        field_shape.geometry.height_field = {heights, 0.5f, 1.0f, 2.0f, 0};
        actor = create({box_shape({0.5f, 0.5f, 0.5f}, 0, translation(1, 0, 0)), sphere_shape(1.0f),
                        capsule, convex_shape, mesh_shape, field_shape},
                       0, translation(0, 0, 5));
        ASSERT_NE(actor, nullptr);
        ASSERT_EQ(actor->num_shapes(), 6u);
    }
    void TearDown() override {
        // The shapes keep their own references.
        sdk.release_convex_mesh(hull);
        sdk.release_triangle_mesh(mesh);
        sdk.release_height_field(heights);
        ActorWorldTest::TearDown();
    }

    physx::ConvexMesh* hull = nullptr;
    physx::TriangleMesh* mesh = nullptr;
    physx::HeightField* heights = nullptr;
    Actor* actor = nullptr;
};

TEST_F(ActorShapeData, EachQueryAnswersForItsKindOnlyAndNoneForAnyOther) {
    // The type numbers follow the order of the shapes in SetUp, box first, so they do not rise
    // evenly. Index 6 is one past the end and gives -1.
    const i32 types[] = {3, 0, 2, 4, 5, 6};
    for (u32 i = 0; i < 6; ++i)
        EXPECT_EQ(actor->shape_type(i), types[i]) << i;
    EXPECT_EQ(actor->shape_type(6), -1);

    // A query of another kind, or past the shapes, writes nothing.
    Matrix4x4 pose = translation(7, 7, 7);
    // The 7s and 9s are marks that no shape here would produce, so a refused query that wrote
    // anything would be noticed.
    f32 radius = 9.0f, half_height = 9.0f;
    Vector3 extents = {9, 9, 9};
    EXPECT_FALSE(actor->sphere_data(0, pose, radius));
    EXPECT_FALSE(actor->capsule_data(1, pose, radius, half_height));
    EXPECT_FALSE(actor->box_data(6, pose, extents));
    EXPECT_EQ(pose.m[3][0], 7.0f);
    EXPECT_EQ(radius, 9.0f);
    EXPECT_EQ(extents.x, 9.0f);
    u32 rows = 0, columns = 0;
    f32 row_scale = 0, column_scale = 0;
    EXPECT_FALSE(actor->height_field_info(0, rows, columns, row_scale, column_scale));
    EXPECT_EQ(actor->convex_polygon_vertex_count(0, 0), 0u);
    EXPECT_EQ(actor->convex_polygon_index_base(9, 0), 0u);

    ASSERT_TRUE(actor->box_data(0, pose, extents));
    // The pose is the shape's place in the world: the box's own offset (1, 0, 0) on the actor at
    // (0, 0, 5).
    EXPECT_EQ(pose.m[3][0], 1.0f);
    EXPECT_EQ(pose.m[3][2], 5.0f);
    EXPECT_FLOAT_EQ(extents.y, 0.525f); // with the skin
    ASSERT_TRUE(actor->sphere_data(1, pose, radius));
    EXPECT_FLOAT_EQ(radius, 1.025f);
    ASSERT_TRUE(actor->capsule_data(2, pose, radius, half_height));
    EXPECT_FLOAT_EQ(half_height, 0.525f);

    const u8* indices = nullptr;
    const Vector3* vertices = nullptr;
    u32 count = 0, stride = 0, index_size = 0;
    ASSERT_TRUE(actor->convex_mesh_data(3, pose, indices, count, vertices, stride, index_size));
    // The count is in polygons. A box has six faces of four indices each, so face 5 starts at 5 *
    // 4 = 20 and face 6 does not exist. The stride of 12 bytes is three floats.
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(index_size, 1u);
    EXPECT_EQ(stride, 12u);
    // The pointer is the mesh's own buffer, not a copy, so it is good only while the mesh lives.
    EXPECT_EQ(indices, hull->index_buffer());
    EXPECT_EQ(actor->convex_polygon_vertex_count(3, 5), 4u);
    EXPECT_EQ(actor->convex_polygon_index_base(3, 5), 20u);
    EXPECT_EQ(actor->convex_polygon_vertex_count(3, 6), 0u);

    const void* triangles = nullptr;
    ASSERT_TRUE(actor->triangle_mesh_data(4, pose, triangles, count, vertices, stride, index_size));
    EXPECT_EQ(count, 1u);
    // Here the count is in triangles and the indices are two bytes wide, unlike the convex mesh's
    // one; a reader has to go by index_size.
    EXPECT_EQ(index_size, 2u);
    EXPECT_EQ(triangles, mesh->triangles());
    EXPECT_EQ(vertices[1].x, 1.0f);

    ASSERT_TRUE(actor->height_field_info(5, rows, columns, row_scale, column_scale));
    EXPECT_EQ(rows, 2u);
    EXPECT_EQ(column_scale, 2.0f);
    // Sample (0, 0) sits at the shape's origin, raised by its height times the height scale.
    Vector3 point;
    ASSERT_TRUE(actor->height_field_point(5, 0, 0, point));
    EXPECT_FLOAT_EQ(point.x, 0.0f);
    EXPECT_FLOAT_EQ(point.y, 2.0f + 2 * 0.5f);
    EXPECT_FLOAT_EQ(point.z, 5.0f);
    // One row on moves the point 1 along x. The height 6 gives 2 + 6 * 0.5 = 5, where the 2 is the
    // shape's own offset in y.
    ASSERT_TRUE(actor->height_field_point(5, 1, 0, point));
    EXPECT_FLOAT_EQ(point.x, 1.0f);
    EXPECT_FLOAT_EQ(point.y, 2.0f + 6 * 0.5f);
}

TEST_F(ActorWorldTest, ScalingAShapeKeepsTheInflationOutOfTheScale) {
    ActorShapeDescription capsule = shape_description(shape_kind_capsule);
    capsule.geometry.capsule = {0.5f, 1.0f};
    // The capsule is listed twice because scale_shape changes a shape in place, and each scaling
    // below has to start from the unscaled size.
    Actor* a = create({sphere_shape(1.0f), box_shape({0.5f, 0.5f, 0.5f}), capsule, capsule});
    ASSERT_NE(a, nullptr);
    constexpr f32 skin = 0.025f;
    // The skin is taken off, the rest scaled, and the skin put back: (1.025 - 0.025) * 2 + 0.025 =
    // 2.025. Scaling the stored radius directly would give 2.05.
    PhysxWorld::scale_shape(*shape_of(*a, 0), {2, 2, 2}, skin);
    EXPECT_FLOAT_EQ(shape_of(*a, 0)->geometry().sphere().radius, 2.025f);
    PhysxWorld::scale_shape(*shape_of(*a, 1), {2, 1, 3}, skin);
    physx::Vec3 e = shape_of(*a, 1)->geometry().box().half_extents;
    EXPECT_FLOAT_EQ(e.x, 1.025f);
    EXPECT_FLOAT_EQ(e.y, 0.525f);
    EXPECT_FLOAT_EQ(e.z, 1.525f);
    // Along its axis the whole length scales; across, the radius.
    PhysxWorld::scale_shape(*shape_of(*a, 2), {2, 1, 1}, skin);
    EXPECT_FLOAT_EQ(shape_of(*a, 2)->geometry().capsule().radius, 0.525f);
    EXPECT_FLOAT_EQ(shape_of(*a, 2)->geometry().capsule().half_height, 1.525f);
    // Shrunk below its caps, the half height stops at the inflation instead of going negative.
    PhysxWorld::scale_shape(*shape_of(*a, 3), {0.1f, 1, 1}, skin);
    EXPECT_FLOAT_EQ(shape_of(*a, 3)->geometry().capsule().half_height, skin);
}

} // namespace
} // namespace korvalin::test
