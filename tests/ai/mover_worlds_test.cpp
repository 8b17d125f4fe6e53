// The simple mover world's slides and stops between discs and the flocking world's pushes, over
// units of a real world, and both tables with destroyed and never-added units.
#include "ai/game/flocking_world.h"
#include "ai/game/game_script_api.h"
#include "ai/game/simple_mover_world.h"
#include "foundation/math/random.h"
#include "tests/ai/ai_script_fixture.h"
#include "tests/ai/expect_vector.h"
#include "world/unit.h"

#include <cmath>

namespace korvalin::test {
namespace {

f32 length(const Vector3& v) {
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

struct MoverWorlds : AiScriptTest {
    // A unit at (x, y, z), by its reference.
    u32 unit_at(f32 x, f32 y, f32 z = 0) {
        Matrix4x4 pose = Matrix4x4::identity();
        pose.m[3][0] = x;
        pose.m[3][1] = y;
        pose.m[3][2] = z;
        return kit.spawn("units/dot", pose)->reference_handle();
    }
    u32 live_entries(Broadphase& broadphase) {
        PodArray<const BroadphaseEntry*> live(default_allocator());
        broadphase.live_entries(live);
        return live.size();
    }

    SimpleMoverWorld movers{allocator, 0.5f}; // discs touch at 1 apart
    FlockingWorld flocking{allocator};
};

TEST_F(MoverWorlds, TranslationsSlideAlongTheFirstDiscAndStopBeforeTheNext) {
    const u32 a = unit_at(0, 0);
    ASSERT_TRUE(movers.add_unit(a));
    // Alone, or without any xy motion, the translation comes back whole.
    expect_vector(movers.constrain_translation(a, {3, 1, 0.5f}), {3, 1, 0.5f});
    expect_vector(movers.constrain_translation(a, {0, 0, 4}), {0, 0, 4});

    const u32 behind = unit_at(-2, 0);
    const u32 b = unit_at(2, 0.5f);
    ASSERT_TRUE(movers.add_unit(behind) && movers.add_unit(b));
    // At an angle: the part toward b is taken out, the tangent part stays, z whole.
    Vector3 slid = movers.constrain_translation(a, {3, 0, 0.5f});
    const Vector3 n{2 / std::sqrt(4.25f), 0.5f / std::sqrt(4.25f), 0};
    EXPECT_NEAR(slid.x * n.x + slid.y * n.y, 0, 1e-5f);
    EXPECT_GT(length({slid.x, slid.y, 0}), 0.7f);
    EXPECT_EQ(slid.z, 0.5f);
    // Head-on: almost nothing is left.
    const u32 c = unit_at(0, 3);
    ASSERT_TRUE(movers.add_unit(c));
    Vector3 blocked = movers.constrain_translation(a, {0, 3, 0.25f});
    EXPECT_LT(length({blocked.x, blocked.y, 0}), 1e-4f);

    // A disc along the slide: the unit stops where it would touch it, z cut in the same share.
    const Vector3 along{slid.x / length({slid.x, slid.y, 0}), slid.y / length({slid.x, slid.y, 0}),
                        0};
    const u32 d = unit_at(along.x * 1.5f, along.y * 1.5f);
    ASSERT_TRUE(movers.add_unit(d));
    Vector3 stopped = movers.constrain_translation(a, {3, 0, 0.5f});
    EXPECT_NEAR(length({stopped.x, stopped.y, 0}), 0.5f, 1e-4f);
    EXPECT_NEAR(stopped.x * along.x + stopped.y * along.y, 0.5f, 1e-4f);
    EXPECT_NEAR(stopped.z, 0.5f * 0.5f / length({slid.x, slid.y, 0}), 1e-4f);
}

TEST_F(MoverWorlds, MoverEntriesFollowTheirUnitsWithoutStrays) {
    const u32 a = unit_at(0, 0), b = unit_at(5, 0);
    // Never added: nothing changes, no entry appears.
    movers.remove_unit(b);
    movers.set_position(b, {1, 0, 0});
    EXPECT_EQ(live_entries(movers.broadphase), 0u);
    ASSERT_TRUE(movers.add_unit(a) && movers.add_unit(b) && movers.add_unit(b));
    EXPECT_EQ(live_entries(movers.broadphase), 2u);
    // Placed in the way, b stops a; its unit is not moved.
    movers.set_position(b, {2, 0, 0});
    EXPECT_LT(movers.constrain_translation(a, {3, 0, 0}).x, 1e-4f);
    EXPECT_EQ(referenced_unit(b)->graph().locals[0].position.x, 5);
    // Destroyed, b is skipped and its entry goes.
    kit.world->destroy_unit(referenced_unit(b));
    expect_vector(movers.constrain_translation(a, {3, 0, 0}), {3, 0, 0});
    EXPECT_FALSE(movers.contains(b));
    EXPECT_EQ(live_entries(movers.broadphase), 1u);
}

TEST_F(MoverWorlds, FlockingPushesGrowWithTheCrowd) {
    const u32 a = unit_at(0, 0), b = unit_at(5, 0), never = unit_at(9, 9);
    ASSERT_TRUE(flocking.add_unit(a) && flocking.add_unit(b));
    flocking.update(0.1f);
    // Alone: no push, and a weak one next time.
    expect_vector(flocking.flocking_influence(a), {0, 0, 0});
    EXPECT_EQ(flocking.units.get(a)->strength, 10.0f);
    expect_vector(flocking.flocking_influence(never), {0, 0, 0});

    // 1.5 apart, from full strength: 200 x 0.5^4 / 2 away from each other, then 25.
    referenced_unit(b)->graph().locals[0].position = {1.5f, 0, 0};
    ASSERT_TRUE(flocking.add_unit(a) && flocking.add_unit(b));
    flocking.update(0.1f);
    expect_vector(flocking.flocking_influence(a), {-6.25f, 0, 0});
    expect_vector(flocking.flocking_influence(b), {6.25f, 0, 0});
    EXPECT_EQ(flocking.units.get(a)->strength, 25.0f);
    EXPECT_EQ(flocking.units.get(b)->strength, 25.0f);

    // On the same spot the push takes two draws of the engine's generator: y first, then x.
    // Entries move when their unit's turn comes, so one update brings b's entry over first.
    referenced_unit(b)->graph().locals[0].position = {0, 0, 0};
    flocking.update(0.1f);
    seed_global_random(77);
    u32 g1 = 77u * 1664525u + 1013904223u, g2 = g1 * 1664525u + 1013904223u;
    flocking.update(0.1f);
    const u32 first = (*flocking.units.begin()).key;
    expect_vector(flocking.flocking_influence(first),
                  {(f32(g2) * 0x1p-32f - 0.5f) * 10 / 2, (f32(g1) * 0x1p-32f - 0.5f) * 10 / 2, 0});

    // A destroyed unit loses its record and entry at the next update.
    kit.world->destroy_unit(referenced_unit(b));
    flocking.update(0.1f);
    EXPECT_EQ(flocking.units.get(b), nullptr);
    EXPECT_EQ(live_entries(flocking.broadphase), 1u);
    expect_vector(flocking.flocking_influence(a), {0, 0, 0});
    flocking.remove_unit(never);
    flocking.remove_unit(a);
    EXPECT_EQ(live_entries(flocking.broadphase), 0u);
}

struct MoverWorldScript : AiScriptTest {
    MoverWorldScript() {
        register_simple_mover_world_script_api(environment, allocator);
        register_flocking_world_script_api(environment, allocator);
    }
};

TEST_F(MoverWorldScript, WorldsAnswerThroughTheirTables) {
    ASSERT_EQ(run("m = SimpleMoverWorld(0.5)\nf = FlockingWorld()\n"
                  "a = World.spawn_unit(w, 'units/dot', Vector3(0, 0, 0))\n"
                  "b = World.spawn_unit(w, 'units/dot', Vector3(9, 0, 0))\n"
                  "m:add_unit(a)\nm:add_unit(b)\nm:set_position(b, Vector3(2, 0, 0))\n"
                  "f:add_unit(a)\nf:add_unit(b)\nf:update(0.1)"),
              "");
    EXPECT_EQ(eval("Vector3.x(m:constrain_translation(a, Vector3(3, 0, 1)))"), "0");
    EXPECT_EQ(eval("Vector3.z(m:constrain_translation(a, Vector3(3, 0, 1)))"), "1");
    EXPECT_EQ(eval("Vector3.x(f:flocking_influence(b))"), "0");
    ASSERT_EQ(run("World.destroy_unit(w, b)\nm:remove_unit(b)\nf:remove_unit(b)"), "");
    EXPECT_EQ(eval("Vector3.x(m:constrain_translation(a, Vector3(3, 0, 1)))"), "3");
    expect_refused({
        {"SimpleMoverWorld(0)", "SimpleMoverWorld: argument 1 must be a radius above 0"},
        {"m:add_unit(b)", "SimpleMoverWorld.add_unit: argument 2 must be a live unit"},
        {"m:constrain_translation(b, Vector3(1, 0, 0))",
         "SimpleMoverWorld.constrain_translation: argument 2 must be a live unit"},
        {"m:set_position(3, Vector3(1, 0, 0))", "SimpleMoverWorld.set_position: argument 2"},
        {"f:add_unit(b)", "FlockingWorld.add_unit: argument 2 must be a live unit"},
        {"FlockingWorld.update(m, 0.1)", "FlockingWorld.update: argument 1 must be a flocking"},
        {"SimpleMoverWorld.add_unit(f, a)", "SimpleMoverWorld.add_unit: argument 1"},
    });
}

} // namespace
} // namespace korvalin::test
