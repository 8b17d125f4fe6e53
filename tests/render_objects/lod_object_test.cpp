#include "renderer/twins/render_placed_object.h"
#include "renderer/twins/render_scene_graph.h"
#include "tests/render_objects/render_objects_fixture.h"

#include <vector>

namespace korvalin::test {
namespace {

// Every handle below 100 is a mesh whose slot is its handle plus 100.
struct Meshes final : RenderObjectResolver {
    RenderObject* object_for_handle(u32 handle) override { return handle < 100 ? &mesh : nullptr; }
    u32 slot_for_handle(u32 handle) override { return handle + 100; }
    RenderObject mesh{render_type_mesh};
};

std::vector<u32> selected(const RenderLODObject& lod, f32 multiplier) {
    PodArray<u32> out(default_allocator());
    // With an identity view-projection the projected size is the radius (over w = 1.0001).
    lod.select_meshes(Matrix4x4::identity(), out, multiplier);
    return {out.begin(), out.begin() + out.size()};
}

// Steps are (lower, upper] ranges of projected size times the multiplier; every matching step
// draws, and a static select draws its step at every size unless it names no step.
TEST(LodSelection, StepsMatchTheProjectedSizeTimesTheMultiplier) {
    const CullingPlacement placement{1, 0, 0, {-1, -1, -1}, {1, 1, 1}};
    struct Case {
        const char* what;
        std::vector<std::vector<f32>> steps; // upper, lower
        f32 radius;
        f32 multiplier;
        i32 static_select;
        std::vector<u32> expected; // step i draws mesh slot 100 + i
    };
    const std::vector<std::vector<f32>> two = {{1.0f, 0.5f}, {0.5f, 0.0f}};
    const Case cases[] = {
        {"a full-height cube is size 1", two, 1000.0f, 1.0f, -1, {100}},
        {"size exactly 0.5 is the second step only", two, 1000.0f, 0.5f, -1, {101}},
        {"size exactly 0 is no step", two, 0.0f, 1.0f, -1, {}},
        {"size 0.3", two, 0.3f, 1.0f, -1, {101}},
        {"size 0.3 twice as large", two, 0.3f, 2.0f, -1, {100}},
        {"overlapping steps both draw", {{1.0f, 0.2f}, {0.6f, 0.0f}}, 0.3f, 1.0f, -1, {100, 101}},
        {"static select 1 at full height", two, 1000.0f, 1.0f, 1, {101}},
        {"static select 0 at size 0", two, 0.0f, 1.0f, 0, {100}},
        {"a static select past the steps chooses by size", two, 0.3f, 1.0f, 2, {101}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RenderLODObject lod(placement, c.radius, default_allocator());
        for (u32 i = 0; i < c.steps.size(); ++i)
            ASSERT_TRUE(lod.add_step(c.steps[i][0], c.steps[i][1], &i, 1));
        Meshes meshes;
        lod.resolve_handles(meshes);
        lod.static_select = c.static_select;
        EXPECT_EQ(selected(lod, c.multiplier), c.expected);
    }
}

// The size is measured in the node's space: the world matrix's scale counts, its translation
// along the view only through w.
TEST(LodSelection, ProjectedSizeFollowsTheNodesScaleAndDistance) {
    Matrix4x4 world = Matrix4x4::identity();
    EXPECT_NEAR(lod_projected_size(Matrix4x4::identity(), world, 0.25f), 0.25f, 1e-4f);
    world.m[1][1] = 2.0f; // y doubled
    EXPECT_NEAR(lod_projected_size(Matrix4x4::identity(), world, 0.25f), 0.5f, 1e-4f);
    // A perspective-like matrix (w = y): twice as far away is half as large.
    Matrix4x4 perspective{};
    perspective.m[0][0] = 1.0f;
    perspective.m[2][1] = 1.0f; // clip y from z
    perspective.m[1][3] = 1.0f; // clip w from y, the depth
    Matrix4x4 near = Matrix4x4::identity(), far = Matrix4x4::identity();
    near.m[3][1] = 100.0f;
    far.m[3][1] = 200.0f;
    f32 near_size = lod_projected_size(perspective, near, 1.0f);
    f32 far_size = lod_projected_size(perspective, far, 1.0f);
    EXPECT_NEAR(near_size, 1.0f / 99.0f, 1e-4f); // the nearest corners are 99 away
    EXPECT_NEAR(far_size / near_size, 0.5f, 0.01f);
}

using LodObjects = RenderObjectsScript;

// The table's setters reach the twin after the next frame; the game-side copy stays as made.
TEST_F(LodObjects, ScriptChangesReachTheTwinOnly) {
    LODObject& game = *unit->lod_object_list()[0];
    auto& render = twin<RenderLODObject>(game.link.handle);
    ASSERT_EQ(render.steps.size(), 2u);
    const u32 arm_slot = kit.render.world.slot_for_handle(unit->mesh_list()[0]->link.handle);
    EXPECT_EQ(render.steps[1].meshes[1], arm_slot);
    EXPECT_EQ(render.radius, 1.5f);
    EXPECT_EQ(render.graph, kit.render.world.object_for_handle(u32(unit->graph().render_handle)));

    ASSERT_EQ(run("LODObject.set_static_select(lod, 1)\n"
                  "LODObject.set_bounding_volume(lod, arm)\n"
                  "LODObject.set_orientation_node(lod, other, 0)\n"),
              "");
    EXPECT_EQ(render.static_select, -1); // nothing before the frame
    update();
    EXPECT_EQ(render.static_select, 1);
    const BoundingVolume& arm = unit->mesh_list()[0]->geometry().bounds;
    EXPECT_EQ(render.radius, arm.radius);
    EXPECT_EQ(render.bounds_max[0], arm.max.x);
    EXPECT_EQ(render.node, 0u);
    EXPECT_EQ(render.graph, kit.render.world.object_for_handle(u32(other->graph().render_handle)));
    // The object's own volume, as it was made, and its own node.
    EXPECT_EQ(game.bounding_volume.radius, 1.5f);
    EXPECT_EQ(game.node, 1u);
    ASSERT_EQ(run("LODObject.set_bounding_volume(lod, LODObject.bounding_volume(lod))\n"
                  "LODObject.set_static_select(lod, -1)\n"
                  "LODObject.set_orientation_node(lod, unit, 2)\n"),
              "");
    update();
    EXPECT_EQ(render.radius, 1.5f);
    EXPECT_EQ(render.static_select, -1);
    EXPECT_EQ(render.node, 2u);

    // A unit that is gone leaves the orientation as it was.
    kit.world->destroy_unit(other);
    other = nullptr;
    kit.apply();
    ASSERT_EQ(run("LODObject.set_orientation_node(lod, other, 0)"), "");
    update();
    EXPECT_EQ(render.node, 2u);
}

TEST_F(LodObjects, WrongArgumentsAreRefusedByName) {
    const std::pair<const char*, const char*> cases[] = {
        {"LODObject.set_static_select(camera, 1)",
         "LODObject.set_static_select: argument 1 must be a live LOD object"},
        {"LODObject.set_static_select(lod, 'near')",
         "LODObject.set_static_select: argument 2 must be a step index"},
        {"LODObject.set_bounding_volume(lod, lamp)",
         "LODObject.set_bounding_volume: argument 2 must be a bounding volume"},
        {"LODObject.set_orientation_node(lod, unit, 3)",
         "LODObject.set_orientation_node: argument 3 must be a node of the unit"},
        {"LODObject.set_orientation_node(lod, camera, 0)",
         "LODObject.set_orientation_node: argument 2 must be a unit"},
        {"LODObject.bounding_volume(nil)",
         "LODObject.bounding_volume: argument 1 must be a live LOD object"},
    };
    for (const auto& [source, message] : cases) {
        std::string error = run(source);
        EXPECT_NE(error.find(message), std::string::npos) << source << ": " << error;
    }
    // A LOD object whose unit is gone is refused like any stale handle.
    kit.world->destroy_unit(unit);
    kit.apply();
    std::string error = run("LODObject.set_static_select(lod, 0)");
    EXPECT_NE(error.find("argument 1 must be a live LOD object"), std::string::npos) << error;
}

} // namespace
} // namespace korvalin::test
