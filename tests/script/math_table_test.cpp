/*
 * Checks the Math table, the operators on temporaries and the registration of the shared tables by
 * running Lua in the fixture's environment. The constructor leaves two poses and a set of half
 * extents as Lua globals for the geometry tests. The random tests compare Lua's results with a C++
 * copy of the generator step, starting from a known seed. Two tests are about the temporaries
 * themselves: one marks them stale, the other measures what Lua allocates while making them.
 */
#include "foundation/math/random.h"
#include "tests/script/math_tables_fixture.h"

namespace korvalin::test {
namespace {

// Unsigned arithmetic wraps modulo 2^32, as the sequence needs. State 0 steps to 1013904223, which
// divided by 2^32 is the 0.23607 expected below.
u32 step(u32 state) {
    return state * 1664525u + 1013904223u;
}

class MathTableTest : public MathTablesFixture {
protected:
    MathTableTest() {
        // With these half extents, box spans -1 to 1 on each axis. turned sits at x = 10, rotated
        // by 45 degrees about z, so its edges reach sqrt(2) from the centre along x. The globals
        // are temporaries and lose their values once a test marks them stale.
        run("box = Matrix4x4.identity() "
            "unit_extents = Vector3(1, 1, 1) "
            "turned = Matrix4x4.from_quaternion_position("
            "    Quaternion(Vector3(0, 0, 1), math.pi / 4), Vector3(10, 0, 0))");
    }
};

TEST_F(MathTableTest, RandomStepsTheEngineGeneratorOncePerCall) {
    seed_global_random(0);
    EXPECT_EQ(shown("Math.random()"), "0.23607");
    ASSERT_EQ(run("Math.random(10) Math.random(3, 7) Math.random(1, 2, 3)"), "");
    u32 state = 0;
    // Four Lua calls plus the global_random call below, which takes a step itself, make five. The
    // number of arguments does not matter: each call costs one step.
    for (int i = 0; i < 5; ++i)
        state = step(state);
    EXPECT_EQ(global_random(), state);

    // A range of one value must give that value, and 3 to 7 must give whole numbers within those
    // ends.
    ASSERT_EQ(run("ones, fives, inside = true, true, true "
                  "for i = 1, 200 do "
                  "  ones = ones and Math.random(1) == 1 "
                  "  fives = fives and Math.random(5, 5) == 5 "
                  "  local r = Math.random(3, 7) "
                  "  inside = inside and r >= 3 and r <= 7 and r == math.floor(r) "
                  "end"),
              "");
    EXPECT_EQ(shown("ones, fives, inside"), "true true true");
}

TEST_F(MathTableTest, NextRandomStepsTheScriptsSeedAndLeavesTheEngineGeneratorAlone) {
    seed_global_random(0);
    EXPECT_EQ(shown("Math.next_random(0)"), "1013904223 0.23607");
    u32 second = step(step(0));
    // The inner parentheses keep just the first result, the new seed. Lua gets seeds as signed
    // 32-bit numbers: the second state is 1196435762, but the third is 3519870697 and comes back
    // as -775096599.
    EXPECT_EQ(eval("(Math.next_random(1013904223))"), std::to_string(i32(second)));
    EXPECT_EQ(eval("(Math.next_random(" + std::to_string(i32(second)) + "))"),
              std::to_string(i32(step(second))));
    // One step from seed 0 gives 0.236..., so a die shows floor(6 * 0.236 + 1) = 2.
    EXPECT_EQ(shown("select(2, Math.next_random(0, 6)), select(2, Math.next_random(0, 10, 20))"),
              "2 12");
    EXPECT_EQ(global_random(), step(0));
}

TEST_F(MathTableTest, IsValidTestsEveryArgumentInSingleRange) {
    // Arguments are judged as single floats: 3.4e38 still fits, while 1e39 becomes infinite. An
    // empty argument list counts as valid.
    const ExpressionCase cases[] = {
        {"Math.is_valid()", "true"},         {"Math.is_valid(1, -3.4e38, 3.4e38)", "true"},
        {"Math.is_valid(1, 0/0)", "false"},  {"Math.is_valid(1e39)", "false"},
        {"Math.is_valid(-1/0, 1)", "false"},
    };
    expect_shown(cases);
}

TEST_F(MathTableTest, RayBoxIntersectionMeasuresAlongTheRay) {
    // The near face is at x = -1, so from x = -5 the distance is 4, or 2 with a direction of
    // length 2. A miss gives -1. The turned box is entered at its edge, 10 - 1.41421 = 8.5858.
    const ExpressionCase cases[] = {
        {"Math.ray_box_intersection(Vector3(-5, 0, 0), Vector3(1, 0, 0), box, unit_extents)", "4"},
        // In units of the direction's length.
        {"Math.ray_box_intersection(Vector3(-5, 0, 0), Vector3(2, 0, 0), box, unit_extents)", "2"},
        // From inside: the distance to the exit face.
        {"Math.ray_box_intersection(Vector3(0.5, 0, 0), Vector3(1, 0, 0), box, unit_extents)",
         "0.5"},
        // Parallel to a pair of faces and outside them.
        {"Math.ray_box_intersection(Vector3(-5, 3, 0), Vector3(1, 0, 0), box, unit_extents)", "-1"},
        // The box lies behind.
        {"Math.ray_box_intersection(Vector3(5, 0, 0), Vector3(1, 0, 0), box, unit_extents)", "-1"},
        {"Math.ray_box_intersection(Vector3(0, 0, 0), Vector3(1, 0, 0), turned, unit_extents)",
         "8.5858"},
    };
    expect_shown(cases);
}

TEST_F(MathTableTest, PointInBoxExcludesTheFaces) {
    // The comparison is strict, so a point on the face x = 1 is outside. The edge of turned lies
    // at 10 + 1.41421, between the 11.4 and 11.5 tried.
    const ExpressionCase cases[] = {
        {"Math.point_in_box(Vector3(0.5, -0.5, 0.9), box, unit_extents)", "true"},
        {"Math.point_in_box(Vector3(1, 0, 0), box, unit_extents)", "false"},
        // The turned box reaches sqrt(2) along x from its centre.
        {"Math.point_in_box(Vector3(11.4, 0, 0), turned, unit_extents)", "true"},
        {"Math.point_in_box(Vector3(11.5, 0, 0), turned, unit_extents)", "false"},
    };
    expect_shown(cases);
}

TEST_F(MathTableTest, BoxInFrustumNeedsEveryCornerInsideEveryPlane) {
    // Planes come as pairs of normal and distance. Corner projections on (0, -1, 0) run from -1 to
    // 1, so distance 1 still accepts the corners lying on the plane, and 0.5 leaves some outside.
    // Without planes nothing can fail.
    const ExpressionCase cases[] = {
        {"Math.box_in_frustum(box, unit_extents)", "true"},
        {"Math.box_in_frustum(box, unit_extents, Vector3(1, 0, 0), 2, Vector3(0, -1, 0), 1)",
         "true"},
        {"Math.box_in_frustum(box, unit_extents, Vector3(1, 0, 0), 2, Vector3(0, -1, 0), 0.5)",
         "false"},
        // A final normal without its distance is ignored.
        {"Math.box_in_frustum(box, unit_extents, Vector3(1, 0, 0), 2, Vector3(1, 0, 0))", "true"},
    };
    expect_shown(cases);
}

TEST_F(MathTableTest, MergeBoxesKeepsTheFirstBoxsOrientation) {
    // A lone box comes back unchanged. The second pair covers x from -1 to 4, so the centre is 1.5
    // and the half extent 2.5.
    const ExpressionCase cases[] = {
        {"Math.merge_boxes(turned, Vector3(1, 2, 3))",
         "(0.70711, 0.70711, 0, 0)(-0.70711, 0.70711, 0, 0)(0, 0, 1, 0)(10, 0, 0, 1) (1, 2, 3)"},
        {"Math.merge_boxes(box, unit_extents, Matrix4x4.from_translation(Vector3(3, 0, 0)), "
         "unit_extents)",
         "(1, 0, 0, 0)(0, 1, 0, 0)(0, 0, 1, 0)(1.5, 0, 0, 1) (2.5, 1, 1)"},
    };
    expect_shown(cases);
}

TEST_F(MathTableTest, OperatorsActOnTheFirstThreeFloatsOfTemporaries) {
    // A vector times a vector is none of the usual products: the cross product here would be (-1,
    // 2, -1), yet zero comes back. Negating a quaternion gives a Vector3, which is why three
    // numbers are shown.
    const ExpressionCase cases[] = {
        {"Vector3(1, 2, 3) + Vector3(1, 1, 1), Vector3(1, 2, 3) - Vector3(1, 1, 1)",
         "(2, 3, 4) (0, 1, 2)"},
        {"-Vector3(0, 1, 0)", "(-0, -1, -0)"},
        {"2 * Vector3(1, 2, 3), Vector3(1, 2, 3) * 2, Vector3(2, 4, 6) / 2",
         "(2, 4, 6) (2, 4, 6) (1, 2, 3)"},
        {"Vector3(1, 2, 3) * Vector3(1, 1, 1)", "(0, 0, 0)"},
        {"Vector3(4, 5, 6).x, Vector3(4, 5, 6).yaw, Vector3(4, 5, 6)[3]", "4 5 6"},
        {"Vector3(4, 5, 6).w, Vector3(4, 5, 6)[4], Vector3(4, 5, 6).length", "nil nil nil"},
        {"Quaternion.from_elements(1, 2, 3, 4).z, Matrix4x4.identity().x", "3 1"},
        {"-Quaternion.from_elements(1, 2, 3, 4)", "(-1, -2, -3)"},
    };
    expect_shown(cases);

    // Writes to w and to index 0 raise no error and leave the three floats alone.
    ASSERT_EQ(run("v = Vector3(1, 2, 3) v.x = 7 v[3] = 9 v.w = 1 v[0] = 1"), "");
    EXPECT_EQ(shown("v"), "(7, 2, 9)");
}

TEST_F(MathTableTest, TemporariesKeptPastTheFrameReadStaleValues) {
    ASSERT_EQ(run("v = Vector3(1, 2, 3) q = Quaternion.identity() m = Matrix4x4.identity()"), "");
    environment->mark_temporaries_stale();
    // Marking leaves infinity in the first float and keeps the others, so v + v still shows 4 and
    // 6. The values are still accepted as their kinds, hence odd results instead of errors.
    EXPECT_EQ(shown("Vector3.length(v), v + v, Quaternion.norm(q), Matrix4x4.element(m, 1, 1)"),
              "inf (inf, 4, 6) inf inf");
}

TEST_F(MathTableTest, RefusedArgumentsRaiseErrorsNamingTheFunction) {
    // Binary +, - and / report under the names of the Vector3 functions, while *, unary minus and
    // indexing report as LightUserData.
    const RefusalCase cases[] = {
        {"local x = unit + Vector3()", "Vector3.add: argument 1 must be a Vector3, got a unit"},
        {"local x = Vector3() - 1", "Vector3.subtract: argument 2 must be a Vector3, got number"},
        {"local x = 2 / Vector3()", "Vector3.divide: argument 1 must be a Vector3, got number"},
        {"local x = -unit", "LightUserData.__unm: argument 1 must be a Vector3, got a unit"},
        {"local x = unit * 2", "LightUserData.__mul: argument 1 must be a Vector3, got a unit"},
        {"local x = 2 * camera", "LightUserData.__mul: argument 2 must be a Vector3"},
        {"local x = camera.x", "LightUserData.__index: argument 1 must be a Vector3, got a light "
                               "userdata that is no math value"},
        {"null.x = 1", "LightUserData.__newindex: argument 1 must be a Vector3, got a null"},
        {"Math.merge_boxes()", "Math.merge_boxes: needs a pose and its half extents, got 0"},
        {"Math.merge_boxes(box, unit)", "Math.merge_boxes: argument 2 must be a Vector3"},
        {"Math.merge_boxes(box, unit_extents, unit_extents, unit_extents)",
         "Math.merge_boxes: argument 3 must be a Matrix4x4, got a Vector3"},
        {"Math.point_in_box(Vector3(), Quaternion.identity(), unit_extents)",
         "Math.point_in_box: argument 2 must be a Matrix4x4, got a Quaternion"},
        {"Math.ray_box_intersection(Vector3(), Vector3(), box)",
         "Math.ray_box_intersection: argument 4 must be a Vector3, got no value"},
        // Every plane is checked, even after a plane has already given the answer.
        {"Math.box_in_frustum(box, unit_extents, Vector3(1, 0, 0), 0, unit, 1)",
         "Math.box_in_frustum: argument 5 must be a Vector3, got a unit"},
    };
    expect_refused(cases);
}

TEST_F(MathTableTest, TheTablesAreRegisteredAndSharedAsNamed) {
    // Lua has one metatable for all light userdata, so temporaries, units and engine objects share
    // their operators. Boxes are full userdata and can have a metatable for each kind.
    const ExpressionCase cases[] = {
        {"Korvalin.Vector3 == Vector3, Korvalin.Math == Math, Korvalin.LightUserData == "
         "LightUserData",
         "true true true"},
        {"Vector3Box._name, QuaternionBox._name, Matrix4x4Box._name",
         "Vector3Box QuaternionBox Matrix4x4Box"},
        {"getmetatable(Vector3()) == LightUserData, getmetatable(Vector3Box()) == Vector3Box",
         "true true"},
    };
    expect_shown(cases);
}

TEST_F(MathTableTest, TheTemporaryPathAllocatesNothingInLua) {
    // churn is compiled and run once beforehand, so its own set-up is not measured. The JIT is off
    // because compiled traces are collected objects too and would add to the count.
    ASSERT_EQ(run("jit.off() "
                  "function churn(n) "
                  "  local v, q, m = Vector3(1, 2, 3), Quaternion.identity(), Matrix4x4.identity() "
                  "  for i = 1, n do "
                  "    v = Vector3.normalize(v + Vector3.cross(v, Vector3.up()) * 0.5) "
                  "    q = Quaternion.multiply(q, Quaternion(v, 0.1)) "
                  "    m = Matrix4x4.from_quaternion_position(q, Matrix4x4.transform(m, v)) "
                  "    local x = v.x + Math.random() "
                  "  end "
                  "end "
                  "churn(10)"),
              "");
    lua_gc(L, LUA_GCCOLLECT, 0);
    // Stopping the collector keeps it from hiding garbage made by the loop. Lua reports memory as
    // whole kilobytes plus remaining bytes, so both are combined. One 16-byte object per iteration
    // would add 80000 bytes, far over the limit of 1024.
    lua_gc(L, LUA_GCSTOP, 0);
    int before = lua_gc(L, LUA_GCCOUNTB, 0) + 1024 * lua_gc(L, LUA_GCCOUNT, 0);
    ASSERT_EQ(run("churn(5000)"), "");
    int after = lua_gc(L, LUA_GCCOUNTB, 0) + 1024 * lua_gc(L, LUA_GCCOUNT, 0);
    lua_gc(L, LUA_GCRESTART, 0);
    // The chunk that makes the call is compiled anew: a few hundred bytes, not 5000 iterations.
    EXPECT_LT(after - before, 1024);
}

} // namespace
} // namespace korvalin::test
