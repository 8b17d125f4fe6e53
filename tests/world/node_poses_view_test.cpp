// Libraries below the world move a unit's nodes only through the NodePoses view of its scene
// graph; the world must carry such a write down the hierarchy at its next update.
#include "foundation/math/node_poses.h"
#include "tests/support/doubles/world_kit.h"
#include "world/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korvalin {
namespace {

// A reader below the world knows the view alone. It moves a node as animation does: the local
// written in place, then the node marked.
void turn_quarter_about_z(NodePoses& view, u32 node) {
    const f32 turn[3][3] = {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}};
    std::memcpy(view.locals[node].rotation, turn, sizeof turn);
    view.mark_dirty(node);
}

Vector3 world_position(const NodePoses& view, u32 node) {
    const f32* row = view.worlds[node].m[3];
    return {row[0], row[1], row[2]};
}

void expect_near(const Vector3& actual, const Vector3& expected, const char* what) {
    EXPECT_NEAR(actual.x, expected.x, 1e-5f) << what;
    EXPECT_NEAR(actual.y, expected.y, 1e-5f) << what;
    EXPECT_NEAR(actual.z, expected.z, 1e-5f) << what;
}

TEST(NodePosesView, AWriteThroughTheViewMovesTheNodesChildrenAtTheWorldsNextUpdate) {
    test::WorldKit kit;
    kit.add_unit("units/arm", "node root\nnode shoulder parent=0 position=0.0,0.0,1.0\n"
                              "node elbow parent=1 position=2.0,0.0,0.0\n"
                              "node hand parent=2 position=1.0,0.0,0.0\n"
                              "node other position=5.0,0.0,0.0\n");
    Unit* unit = kit.spawn("units/arm");
    NodePoses& view = unit->graph();
    kit.world->update(0.1f, 0.1f);

    turn_quarter_about_z(view, 1);
    expect_near(world_position(view, 2), {2, 0, 1}, "worlds wait for the update");
    // The world keeps the units it must update awake; the script accessors wake the unit too.
    kit.world->wake_unit(unit, 1);
    kit.world->update(0.1f, 0.1f);
    expect_near(world_position(view, 1), {0, 0, 1}, "the node itself");
    expect_near(world_position(view, 2), {0, 2, 1}, "its child, turned with it");
    expect_near(world_position(view, 3), {0, 3, 1}, "its grandchild");
    expect_near(world_position(view, 4), {5, 0, 0}, "another root stays");
    EXPECT_EQ(view.dirty[changed_mask_any_byte], 0) << "the update consumed the mark";

    // A setter marks as the raw write does: the moved root takes its whole subtree along.
    view.set_local_position(0, {0, 0, 10});
    kit.world->wake_unit(unit, 1);
    kit.world->update(0.1f, 0.1f);
    expect_near(world_position(view, 3), {0, 3, 11}, "the grandchild under the moved root");
    expect_near(world_position(view, 4), {5, 0, 0}, "another root stays");
}

} // namespace
} // namespace korvalin
