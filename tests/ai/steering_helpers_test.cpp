// The navmesh mover and enemy helpers: their movement and turning arithmetic as one table of
// cases over real units, and their tables with the direction written back and units that go.
#include "ai/game/enemy_helper.h"
#include "ai/game/game_script_api.h"
#include "ai/game/navmesh_mover_helper.h"
#include "tests/ai/ai_script_fixture.h"
#include "tests/ai/expect_vector.h"
#include "world/unit.h"

#include <cmath>

namespace korvalin::test {
namespace {

// Spawns real units with a known facing, so the cases can check the helpers' arithmetic against
// axes worked out by hand.
struct SteeringHelpers : AiScriptTest {
    // A unit at the origin whose forward (y) axis is the given xy direction, z up.
    Unit* facing(f32 x, f32 y) {
        Matrix4x4 pose = Matrix4x4::identity();
        // Each row is one axis of the pose: right, forward, up. Right is forward turned a quarter
        // clockwise, so facing(1, 0) has right (0, -1, 0), and facing(0, 1) is the identity. The
        // direction must have length 1, or the pose would also scale the unit.
        const f32 rows[3][3] = {{y, -x, 0}, {x, y, 0}, {0, 0, 1}};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c)
                pose.m[r][c] = rows[r][c];
        }
        return kit.spawn("units/dot", pose);
    }
};

TEST_F(SteeringHelpers, MoverHelperCases) {
    Unit* up_y = facing(0, 1);
    // On the ground velocity is direction * speed * slow, and displacement is velocity * dt: 2 * 3
    // * 1 = 6, then 6 * 0.5 = 3. In the air direction and speed play no part: the stored velocity
    // is scaled by slow and gravity * dt comes off z, giving x = 1 * 0.5 = 0.5 and z = -10 * 0.1 =
    // -1.
    const struct {
        const char* name;
        // Either lock replaces the direction with the unit's facing at length 1, reversed for
        // backwards, so (-5, 0, 0) becomes (0, 1, 0). A direction only 0.005 long is left alone,
        // and constant movement overrides both locks.
        u8 lock, backwards, constant;
        bool grounded;
        Vector3 direction, stored;
        f32 speed, slow, gravity, dt;
        Vector3 direction_after, velocity, displacement;
    } cases[] = {
        // clang-format off
        {"grounded", 0, 0, 0, true, {2, 0, 0}, {0, 0, 0}, 3, 1, 10, 0.5f,
         {2, 0, 0}, {6, 0, 0}, {3, 0, 0}},
        {"airborne", 0, 0, 0, false, {2, 0, 0}, {1, 0, 0}, 3, 0.5f, 10, 0.1f,
         {2, 0, 0}, {0.5f, 0, -1}, {0.05f, 0, -0.1f}},
        {"locked backwards", 0, 1, 0, true, {0.3f, 0.3f, 0}, {0, 0, 0}, 2, 1, 10, 1,
         {0, -1, 0}, {0, -2, 0}, {0, -2, 0}},
        {"locked forwards", 1, 0, 0, true, {-5, 0, 0}, {0, 0, 0}, 1, 0.5f, 10, 1,
         {0, 1, 0}, {0, 0.5f, 0}, {0, 0.5f, 0}},
        {"too short to lock", 1, 0, 0, true, {0.005f, 0, 0}, {0, 0, 0}, 1, 1, 10, 1,
         {0.005f, 0, 0}, {0.005f, 0, 0}, {0.005f, 0, 0}},
        {"constant movement", 1, 1, 1, true, {3, 4, 0}, {0, 0, 0}, 1, 1, 10, 1,
         {3, 4, 0}, {3, 4, 0}, {3, 4, 0}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The helper takes gravity before the flags and slow after them, unlike the case columns.
        // Each case needs a fresh helper because the call overwrites the stored velocity.
        NavmeshMoverHelper helper{
            up_y->reference_handle(), c.gravity, c.lock, c.backwards, c.constant, c.slow, c.stored};
        // The call writes the direction it used back into its argument, so it works on a copy that
        // is compared afterwards.
        Vector3 d = c.direction;
        expect_vector(helper.calculate_movement(*up_y, d, c.grounded, c.speed, c.dt),
                      c.displacement);
        expect_vector(d, c.direction_after);
        expect_vector(helper.velocity, c.velocity);
    }
}

TEST_F(SteeringHelpers, EnemyHelperCases) {
    // Steering: a zero rate keeps the current velocity; the speed result is capped.
    const struct {
        f32 rate;
        // At rate 1 the velocity moves rate * dt = 0.5 of the way from (3, 4, 0) to the wanted (1,
        // 0, 0) * 2, reaching (2.5, 2, 0) with length 3.2015621. Both rows end up faster than the
        // wanted speed of 2, so both report 2.
        Vector3 direction;
        f32 speed;
    } movements[] = {{0, {0.6f, 0.8f, 0}, 2}, {1, {2.5f / 3.2015621f, 2 / 3.2015621f, 0}, 2}};
    for (const auto& m : movements) {
        SCOPED_TRACE(m.rate);
        EnemyHelper helper{0, m.rate};
        EnemyMovement result =
            helper.calculate_movement({1, 0, 0}, 2, {0, 0, 0}, {0, 0, 0}, {3, 4, 0}, 0.5f);
        expect_vector(result.direction, m.direction);
        EXPECT_FLOAT_EQ(result.speed, m.speed);
    }
    // With no direction and no velocity there is no length to divide by. A NaN from 0 / 0 would
    // fail this comparison.
    EXPECT_EQ(EnemyHelper{}
                  .calculate_movement({0, 0, 0}, 2, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 1)
                  .direction.x,
              0);

    Unit* along_x = facing(1, 0);
    Unit* along_y = facing(0, 1);
    // Headings are fractions of a full turn, clockwise seen from above: 0 is -y, 0.25 is -x, 0.5
    // is +y and 0.75 is +x.
    const struct {
        const char* name;
        Unit* unit;
        // A base of 0 or 1 keeps its value under a positive exponent, so those rows test the two
        // ends of the blend whatever the exponent is.
        f32 base, exponent;
        Vector3 target;
        f32 heading, turn;
    } turns[] = {
        {"already facing the target", along_x, 0.5f, 1, {5, 0, 0}, 0.75f, 0},
        {"weight 0 jumps to the target", along_y, 0, 2, {5, 0, 0}, 0.75f, 0},
        {"weight 1 keeps the facing", along_y, 1, 2, {5, 0, 0}, 0.5f, -45},
        {"target on the unit", along_y, 0.5f, 1, {0, 0, 0}, 0.5f, 45},
        {"behind", along_y, 0, 1, {0, -3, 0}, 0, 0},
    };
    for (const auto& t : turns) {
        SCOPED_TRACE(t.name);
        EnemyHelper helper{t.unit->reference_handle(), 1};
        EnemyHeading result =
            helper.rotation_to_target(*t.unit, t.base, t.exponent, t.target, {0, 0, 0});
        // fmod drops whole turns, so 1 compares equal to 0. It keeps the sign, so a negative
        // heading would still fail.
        EXPECT_NEAR(std::fmod(result.heading, 1.0f), t.heading, 1e-5f);
        EXPECT_NEAR(result.turn, t.turn, 1e-3f);
    }
    EnemyHelper helper{along_y->reference_handle(), 1};
    // Without a target the heading blends towards a direction instead of a position: -x is 0.25 at
    // weight 0, and weight 1 keeps the facing at 0.5.
    EXPECT_NEAR(helper.rotation_no_target(*along_y, 0, 1, {-1, 0, 0}), 0.25f, 1e-5f);
    EXPECT_NEAR(helper.rotation_no_target(*along_y, 1, 1, {-1, 0, 0}), 0.5f, 1e-5f);
}

// Adds the two helper tables to the script environment, so the test can go through the script
// calls instead of the C++ methods.
struct SteeringScript : AiScriptTest {
    SteeringScript() {
        register_navmesh_mover_helper_script_api(environment, allocator);
        register_enemy_helper_script_api(environment, allocator);
    }
};

TEST_F(SteeringScript, HelpersAnswerUntilTheirUnitGoes) {
    // The globals set here are used by the later chunks. The direction is passed in a box because
    // the call can write the reversed facing back into it: -1, then velocity -1 * 2 = -2 and shift
    // -2 * 0.5 = -1.
    ASSERT_EQ(run("u = World.spawn_unit(w, 'units/dot', Vector3(0, 0, 0))\n"
                  "m = NavmeshMoverHelper.create(u, 10, 1, true, false, false)\n"
                  "e = EnemyHelper.create(u, 2)\n"
                  "d = Vector3Box(Vector3(0.5, 0.5, 0))\n"
                  "shift, velocity = NavmeshMoverHelper.calculate_movement(m, d, nil, true, 2, "
                  "0.5)"),
              "");
    // Locked backwards: the box now holds the reversed facing.
    EXPECT_EQ(eval("Vector3.y(d:unbox()) .. ' ' .. Vector3.y(velocity) .. ' ' .. Vector3.y(shift)"),
              "-1 -2 -1");
    // A plain Vector3 is accepted too. With the lock off and slow halved, velocity is 2 * 2 * 0.5
    // = 2.
    ASSERT_EQ(run("NavmeshMoverHelper.set_lock_direction_backwards(m, false)\n"
                  "NavmeshMoverHelper.set_slow(m, 0.5)\n"
                  "shift, velocity = NavmeshMoverHelper.calculate_movement(m, Vector3(2, 0, 0), "
                  "nil, true, 2, 0.5)"),
              "");
    EXPECT_EQ(eval("Vector3.x(velocity)"), "2");
    EXPECT_EQ(eval("select('#', EnemyHelper.calculate_movement(e, Vector3(1, 0, 0), 3, "
                   "Vector3(0, 0, 0), Vector3(0, 0, 0), Vector3(0, 0, 0), 0.1))"),
              "3");
    EXPECT_EQ(eval("select(2, EnemyHelper.calculate_rotation_to_target(e, 0, 1, "
                   "Vector3(0, 5, 0), Vector3(0, 0, 0)))"),
              "0");
    EXPECT_EQ(eval("EnemyHelper.calculate_rotation_no_target(e, 0, 1, Vector3(1, 0, 0))"), "0.75");
    // The helpers outlive their unit. From here on their calculations return no values at all,
    // which select('#') tells apart from a single nil.
    ASSERT_EQ(run("World.destroy_unit(w, u)"), "");
    EXPECT_EQ(eval("select('#', NavmeshMoverHelper.calculate_movement(m, Vector3(1, 0, 0), nil, "
                   "true, 1, 1))"),
              "0");
    EXPECT_EQ(eval("select('#', EnemyHelper.calculate_rotation_no_target(e, 0, 1, "
                   "Vector3(1, 0, 0)))"),
              "0");
    // The unit is already gone, so u is refused as not live. Bad arguments to m and e still raise
    // errors, so they are checked before the missing unit ends the call quietly.
    expect_refused({
        {"NavmeshMoverHelper.create(u, 1, 1)", "NavmeshMoverHelper.create: argument 1 must be a "
                                               "live unit"},
        {"EnemyHelper.create(3, 1)", "EnemyHelper.create: argument 1 must be a unit"},
        {"NavmeshMoverHelper.calculate_movement(e, Vector3(1, 0, 0), nil, true, 1, 1)",
         "NavmeshMoverHelper.calculate_movement: argument 1 must be a navmesh mover helper"},
        {"NavmeshMoverHelper.calculate_movement(m, 5, nil, true, 1, 1)",
         "NavmeshMoverHelper.calculate_movement"},
        {"EnemyHelper.calculate_rotation_no_target(e, 'x', 1, Vector3(1, 0, 0))",
         "EnemyHelper.calculate_rotation_no_target: argument 2 must be a number"},
    });
}

} // namespace
} // namespace korvalin::test
