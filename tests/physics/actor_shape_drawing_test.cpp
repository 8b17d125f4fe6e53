/*
 * Checks which debug lines come out for physics shapes, from the outline of one actor up to
 * everything a world collects. Tests of single actors draw into RecordingLines, which hands back
 * each call as text that can be compared or parsed. The world tests go through set_debug_draw and
 * collect_debug_drawing instead and count what is left in the world's LineObject. Cooked meshes,
 * hulls and height fields stay in the fixture's vectors until teardown, because the shapes being
 * drawn refer to them.
 */
#include "physics/actor_shape_drawing.h"
#include "renderer/twins/line_object.h"
#include "tests/physics/vehicle_fixture.h"
#include "tests/support/doubles/recording_lines.h"
#include "tools/data_writer/physics_cooking.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korvalin::test {
namespace {

using data_writer::cook_convex_mesh;
using data_writer::cook_height_field;
using data_writer::cook_triangle_mesh;

class ShapeDrawingTest : public ActorWorldTest {
protected:
    void TearDown() override {
        // The base teardown runs before the releases below and sdk is still used after it, so a
        // change to ActorWorldTest::TearDown must leave sdk able to release resources.
        ActorWorldTest::TearDown();
        for (physx::HeightField* field : fields)
            sdk.release_height_field(field);
        for (physx::ConvexMesh* hull : hulls)
            sdk.release_convex_mesh(hull);
        for (physx::TriangleMesh* mesh : meshes)
            sdk.release_triangle_mesh(mesh);
    }

    // A rows x columns field of height 0 everywhere, a static actor at the origin.
    Actor* field_actor(u32 rows, u32 columns, f32 row_scale = 1.0f, f32 column_scale = 1.0f) {
        // Builds the cooker's text form: a 2 x 3 field becomes two lines that each read "row 0 0
        // 0".
        std::string text;
        for (u32 r = 0; r < rows; ++r) {
            text += "row";
            for (u32 c = 0; c < columns; ++c)
                text += " 0";
            text += "\n";
        }
        std::string blob = cook_height_field(text);
        physx::HeightField* field =
            sdk.create_height_field(blob.data(), u32(blob.size()), rows, columns);
        // Recorded before the actor is made, so TearDown releases the field even when create
        // fails.
        fields.push_back(field);
        ActorShapeDescription shape = shape_description(shape_kind_height_field);
        // row_scale spaces the rows along x and column_scale the columns along z: 64 samples at
        // scales 2 and 3 reach x = 126 and z = 189.
        shape.geometry.height_field = {field, 1.0f, row_scale, column_scale, 0};
        return create({shape});
    }

    // The colour is fixed, so the expected texts and sscanf patterns of the callers have to carry
    // FF123456. The observer matters to height fields, whose fine window is placed around it.
    std::vector<std::string> draw(const Actor& actor, const Matrix4x4& observer) {
        RecordingLines lines;
        draw_actor_shapes(*actor.physx_actor, 0xFF123456, lines, observer);
        return lines.calls;
    }

    // A test pushes what it creates here and leaves the release to TearDown; releasing it in the
    // test as well would release it twice.
    std::vector<physx::HeightField*> fields;
    std::vector<physx::ConvexMesh*> hulls;
    std::vector<physx::TriangleMesh*> meshes;
};

TEST_F(ShapeDrawingTest, PrimitivesGoThroughTheOutlineAddersAndAPlaneDrawsNothing) {
    ActorShapeDescription capsule = shape_description(shape_kind_capsule);
    // Creation grows every primitive by the skin (0.025); the layer's sizes are drawn.
    capsule.geometry.capsule = {0.475f, 1.95f}; // half height 1
    ActorShapeDescription plane = shape_description(shape_kind_plane);
    plane.geometry.normal = {0, 0, 1};
    struct Case {
        ActorShapeDescription shape;
        Matrix4x4 pose;
        std::vector<std::string> calls;
    };
    // With the skin, the sphere's 0.475 becomes 0.5 and the box's half extents become 1, 2 and 3.
    // The capsule's 1.95 halves to 0.975 and grows to 1, which puts its ends at x = 1 and x = -1.
    const Case cases[] = {
        {capsule, Matrix4x4::identity(), {"capsule FF123456 1 0 0 -1 0 0 0.5 40 8 20"}},
        {sphere_shape(0.475f), translation(1, 2, 3), {"sphere FF123456 1 2 3 0.5 40 4"}},
        {box_shape({0.975f, 1.975f, 2.975f}), translation(0, 0, 4), {"box FF123456 0 0 4 1 2 3"}},
        {plane, Matrix4x4::identity(), {}},
    };
    for (const Case& c : cases) {
        Actor* actor = create({c.shape}, 0, c.pose);
        ASSERT_NE(actor, nullptr);
        EXPECT_EQ(draw(*actor, Matrix4x4::identity()), c.calls) << c.shape.kind;
    }
}

TEST_F(ShapeDrawingTest, MeshesDrawEveryPolygonAndTriangleAsAClosedOutlineAtThePose) {
    std::string hull_blob = cook_convex_mesh("box 0.5 0.5 0.5\n");
    hulls.push_back(sdk.create_convex_mesh(hull_blob.data(), u32(hull_blob.size())));
    std::string mesh_blob = cook_triangle_mesh("vertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
                                               "vertex 1 1 0\ntriangle 0 1 2\ntriangle 1 3 2\n");
    meshes.push_back(sdk.create_triangle_mesh(mesh_blob.data(), u32(mesh_blob.size())));
    ActorShapeDescription hull = shape_description(shape_kind_convex_mesh);
    hull.geometry.convex_mesh = hulls[0];
    ActorShapeDescription mesh = shape_description(shape_kind_triangle_mesh);
    mesh.geometry.triangle_mesh = meshes[0];

    // A box hull: six faces of four corners, every corner 0.5 from the centre on each axis.
    std::vector<std::string> box =
        draw(*create({hull}, 0, translation(10, 0, 0)), Matrix4x4::identity());
    // Each face is outlined on its own, so the 12 edges of the box come out twice, once for each
    // of the two faces that share them.
    EXPECT_EQ(box.size(), 24u);
    for (const std::string& call : box) {
        f32 from[3], to[3];
        // Six parsed numbers prove both the call's kind and its colour; the assertion stops the
        // test before unset coordinates are compared.
        ASSERT_EQ(std::sscanf(call.c_str(), "line FF123456 %f %f %f %f %f %f", &from[0], &from[1],
                              &from[2], &to[0], &to[1], &to[2]),
                  6)
            << call;
        EXPECT_EQ(std::fabs(from[0] - 10), 0.5f) << call;
        // An edge of a face changes one coordinate.
        int changed = (from[0] != to[0]) + (from[1] != to[1]) + (from[2] != to[2]);
        // A diagonal across a face would change two coordinates, so this also rejects a face drawn
        // as triangles.
        EXPECT_EQ(changed, 1) << call;
    }

    // The edge between vertices 1 and 2 belongs to both triangles and appears twice, once in each
    // direction. The order of the list follows the mesh's triangles and their corners.
    std::vector<std::string> expected = {
        "line FF123456 0 0 5 1 0 5", "line FF123456 1 0 5 0 1 5", "line FF123456 0 1 5 0 0 5",
        "line FF123456 1 0 5 1 1 5", "line FF123456 1 1 5 0 1 5", "line FF123456 0 1 5 1 0 5",
    };
    EXPECT_EQ(draw(*create({mesh}, 0, translation(0, 0, 5)), Matrix4x4::identity()), expected);
}

// Counts of the triangles of a pass: cells visited per axis, three lines each.
u32 pass_lines(u32 cells_rows, u32 cells_columns) {
    // One triangle is counted for a cell: 31 x 31 cells give 2883 lines and 62 x 62 give 11532.
    return 3 * cells_rows * cells_columns;
}

TEST_F(ShapeDrawingTest, HeightFieldsDrawACoarseGridAndAWindowAroundAFiniteObserver) {
    // 64 samples: the coarse pass steps 2 samples while r < 63 - 2 (31 cells), the fine window
    // clamps to the field's border, 0 to 63, and steps 1 while r < 62 (62 cells).
    Actor* wide = field_actor(64, 64, 2.0f, 3.0f);
    // Both observers stand far outside the field, one on each side, and still get the same 14415
    // lines.
    for (f32 far : {-1000.0f, 1000.0f}) {
        std::vector<std::string> calls = draw(*wide, translation(far, 0, far));
        EXPECT_EQ(calls.size(), pass_lines(31, 31) + pass_lines(62, 62)) << far;
        // Nothing outside the field: rows along x up to 63 * 2, columns along z up to 63 * 3.
        for (const std::string& call : calls) {
            f32 p[6];
            ASSERT_EQ(std::sscanf(call.c_str(), "line FF123456 %f %f %f %f %f %f", &p[0], &p[1],
                                  &p[2], &p[3], &p[4], &p[5]),
                      6);
            // Offsets 0 and 3 are the two ends of the line; p[k] is its x and p[k + 2] its z. The
            // height is not checked here.
            for (int k : {0, 3})
                ASSERT_TRUE(p[k] >= 0 && p[k] <= 126 && p[k + 2] >= 0 && p[k + 2] <= 189) << call;
        }
    }
    // Below 32 samples the coarse pass still steps one sample: 16 samples end after 14 cells.
    Actor* small = field_actor(16, 16);
    // Both passes visit 14 x 14 cells, 588 lines each, so the field is drawn twice over.
    EXPECT_EQ(draw(*small, Matrix4x4::identity()).size(), 2 * pass_lines(14, 14));

    const f32 inf = std::numeric_limits<f32>::infinity();
    // The last value is the largest finite float: it too must draw nothing at all, not even the
    // coarse grid that does not depend on the window.
    for (f32 bad : {inf, -inf, std::numeric_limits<f32>::quiet_NaN(), 3.4028235e38f})
        EXPECT_TRUE(draw(*small, translation(bad, 0, 0)).empty()) << bad;
}

TEST_F(ShapeDrawingTest, TheWorldDrawsActorsInTheirCollectionColours) {
    std::string mesh_blob = cook_triangle_mesh("vertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
                                               "triangle 0 1 2\n");
    meshes.push_back(sdk.create_triangle_mesh(mesh_blob.data(), u32(mesh_blob.size())));
    std::string hull_blob = cook_convex_mesh("box 0.5 0.5 0.5\n");
    hulls.push_back(sdk.create_convex_mesh(hull_blob.data(), u32(hull_blob.size())));
    ActorShapeDescription mesh = shape_description(shape_kind_triangle_mesh);
    mesh.geometry.triangle_mesh = meshes[0];
    ActorShapeDescription hull = shape_description(shape_kind_convex_mesh);
    hull.geometry.convex_mesh = hulls[0];
    create({mesh});
    Actor* free = create({hull}, actor_template_dynamic, translation(0, 0, 5));
    create({hull}, actor_template_dynamic | actor_template_kinematic, translation(5, 0, 5));
    // Yellow is counted for an awake body, so the body is woken before the lines are collected.
    free->physx_actor->as_rigid_dynamic()->wake_up();

    LineObject& lines = *world->debug_lines();
    world->collect_debug_drawing();
    EXPECT_EQ(lines.lines.size(), 0u); // drawing is off
    world->set_debug_draw(true);
    world->collect_debug_drawing();
    std::vector<u32> counts(3);
    for (const Line& line : lines.lines) {
        switch (line.colour) {
        case 0xFFFFFFFF:
            ++counts[0];
            break; // static
        case 0xFFFFFF00:
            ++counts[1];
            break; // dynamic, awake
        // Either green counts as kinematic, so the test does not depend on which of the two shades
        // is drawn.
        case 0xFF00FF00:
        case 0xFF006400:
            ++counts[2];
            break; // kinematic
        default:
            ADD_FAILURE() << std::hex << line.colour;
        }
    }
    // The single triangle gives 3 lines and each box hull 24. The collection made while drawing
    // was off added none, so these are the lines of one collection.
    EXPECT_EQ(counts, (std::vector<u32>{3, 24, 24}));
}

// A terrain's field covers the whole ground in lines: the settings can leave height fields out of
// the drawn actors while the actors' other shapes still draw.
TEST_F(ShapeDrawingTest, TheWorldLeavesHeightFieldsOutWhenTheSwitchSaysSo) {
    std::string hull_blob = cook_convex_mesh("box 0.5 0.5 0.5\n");
    hulls.push_back(sdk.create_convex_mesh(hull_blob.data(), u32(hull_blob.size())));
    ActorShapeDescription hull = shape_description(shape_kind_convex_mesh);
    hull.geometry.convex_mesh = hulls[0];
    field_actor(16, 16);
    create({hull}, 0, translation(0, 0, 5));
    world->set_debug_draw(true);
    LineObject& lines = *world->debug_lines();

    for (bool height_fields : {true, false}) {
        SCOPED_TRACE(height_fields);
        PhysicsDebugSwitches switches;
        switches.draw_height_fields = height_fields;
        // The switches are set on the sdk after the actors exist, so they have to take effect
        // without making any actor again.
        sdk.set_debug_switches(switches);
        lines.reset();
        world->collect_debug_drawing();
        // With the field the count is 24 + 2 * 588 = 1200; without it the hull's 24 lines remain.
        EXPECT_EQ(lines.lines.size(), 24u + (height_fields ? 2 * pass_lines(14, 14) : 0u));
    }
}

// TEST_F names the suite after the fixture class, so this empty class gives the drawing test a
// suite apart from VehicleTest.
class VehicleDrawingTest : public VehicleTest {};

TEST_F(VehicleDrawingTest, VehicleBodiesAreDrawnInGreen) {
    RecordingLines none;
    // The call takes no world or vehicle, so this check relies on no vehicle being left over from
    // an earlier test.
    draw_vehicle_actors(none, Matrix4x4::identity());
    EXPECT_TRUE(none.calls.empty());
    ASSERT_NE(build(*world), nullptr);
    RecordingLines lines;
    draw_vehicle_actors(lines, Matrix4x4::identity());
    // The chassis and four wheels are box hulls: 24 edges each.
    EXPECT_EQ(lines.calls.size(), 5u * 24u);
    for (const std::string& call : lines.calls)
        EXPECT_EQ(call.rfind("line FF00FF00 ", 0), 0u) << call;
}

} // namespace
} // namespace korvalin::test
