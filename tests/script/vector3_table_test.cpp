/*
 * Exercises the script's Vector3 and Vector3Box tables through Lua expressions whose printed
 * results or error messages are compared with expected text. A Vector3 is a temporary that scripts
 * may change in place but that goes stale when the environment says so, while a Vector3Box keeps
 * its own copy of the three numbers. The tests go from the arithmetic to the setters, then to the
 * boxes, and end with the arguments that are refused and the box table the registry has to hold.
 */
#include "tests/script/math_tables_fixture.h"

namespace korvalin::test {
namespace {

using Vector3TableTest = MathTablesFixture;

TEST_F(Vector3TableTest, FunctionsComputeTheirRules) {
    // Several rows fix choices at the edges. Vector3.base returns zero for an index outside 1 to
    // 3, where Vector3.element raises an error. A vector of length 0.00005 normalizes to zero, not
    // to a unit vector. lerp does not clamp its factor: 1.5 between 0 and (2, 4, 6) gives (3, 6,
    // 9). is_valid turns down the largest float as well as infinity and NaN. Opposite vectors have
    // no side in the xy plane, so angle_z gives 0 for them, not pi.
    const ExpressionCase cases[] = {
        {"Vector3(1, 2)", "(1, 2, 0)"},
        {"Vector3.add(Vector3(1, 2, 3), Vector3(4, 5, 6))", "(5, 7, 9)"},
        {"Vector3.subtract(Vector3(1, 2, 3), Vector3(4, 5, 6))", "(-3, -3, -3)"},
        {"Vector3.multiply(Vector3(1, 2, 3), 2)", "(2, 4, 6)"},
        {"Vector3.divide(Vector3(2, 4, 8), 4)", "(0.5, 1, 2)"},
        {"Vector3.divide(Vector3(1, 2, -1), 0)", "(inf, inf, -inf)"},
        {"Vector3.multiply_elements(Vector3(1, 2, 3), Vector3(4, 5, 6))", "(4, 10, 18)"},
        {"Vector3.divide_elements(Vector3(4, 10, 18), Vector3(4, 5, 6))", "(1, 2, 3)"},
        {"Vector3.equal(Vector3(1, 2, 3), Vector3(1, 2, 3))", "true"},
        {"Vector3.equal(Vector3(1, 2, 3), Vector3(1, 2, 3.0001))", "false"},
        {"Vector3.to_string(Vector3(1, 0.1, -2))", "(1, 0.100000001, -2)"},
        {"Vector3.zero(), Vector3.base(1), Vector3.base(3)", "(0, 0, 0) (1, 0, 0) (0, 0, 1)"},
        {"Vector3.base(0), Vector3.base(4)", "(0, 0, 0) (0, 0, 0)"},
        {"Vector3.right(), Vector3.forward(), Vector3.up()", "(1, 0, 0) (0, 1, 0) (0, 0, 1)"},
        {"Vector3.left(), Vector3.backward(), Vector3.down()", "(-1, 0, 0) (0, -1, 0) (0, 0, -1)"},
        {"Vector3.element(Vector3(4, 5, 6), 3), Vector3.x(Vector3(4, 5, 6))", "6 4"},
        {"Vector3.y(Vector3(4, 5, 6)), Vector3.z(Vector3(4, 5, 6))", "5 6"},
        {"Vector3.length(Vector3(3, 4, 0)), Vector3.length_squared(Vector3(3, 4, 0))", "5 25"},
        {"Vector3.normalize(Vector3(0.00005, 0, 0))", "(0, 0, 0)"},
        {"Vector3.normalize(Vector3(0, 3, 4))", "(0, 0.6, 0.8)"},
        {"Vector3.dot(Vector3(1, 2, 3), Vector3(4, 5, 6))", "32"},
        {"Vector3.cross(Vector3.right(), Vector3.forward())", "(0, 0, 1)"},
        {"Vector3.distance(Vector3(1, 1, 1), Vector3(4, 5, 1))", "5"},
        {"Vector3.distance_squared(Vector3(1, 1, 1), Vector3(4, 5, 1))", "25"},
        {"Vector3.make_axes(Vector3(0, 1, 0))", "(-1, 0, 0) (0, -0, 1)"},
        {"Vector3.make_axes(Vector3(0, 0, 1))", "(0, 1, -0) (-1, 0, 0)"},
        {"Vector3.lerp(Vector3(0, 0, 0), Vector3(2, 4, 6), 1.5)", "(3, 6, 9)"},
        {"Vector3.min(Vector3(1, 5, 3), Vector3(4, 2, 6))", "(1, 2, 3)"},
        {"Vector3.max(Vector3(1, 5, 3), Vector3(4, 2, 6))", "(4, 5, 6)"},
        {"Vector3.is_valid(Vector3(3.4e38, -3.4e38, 0))", "true"},
        {"Vector3.is_valid(Vector3(3.4028235e38, 0, 0))", "false"},
        {"Vector3.is_valid(Vector3(0, -1/0, 0)), Vector3.is_valid(Vector3(0, 0, 0/0))",
         "false false"},
        {"Vector3.to_elements(Vector3(1, 2, 3))", "1 2 3"},
        {"Vector3.angle_z(Vector3(1, 0, 0), Vector3(0, 1, 0))", "1.5708"},
        {"Vector3.angle_z(Vector3(0, 1, 0), Vector3(1, 0, 0))", "-1.5708"},
        {"Vector3.angle_z(Vector3(1, 0, 0), Vector3(-1, 0, 0))", "0"},
        // The z components count in the angle, only the sign comes from the xy plane.
        {"Vector3.angle_z(Vector3(1, 0, 0), Vector3(0, 1, 1))", "1.5708"},
        {"Vector3.distance_xy(Vector3(0, 0, 9), Vector3(3, 4, 0))", "5"},
        {"Vector3.distance_xy_squared(Vector3(0, 0, 9), Vector3(3, 4, 0))", "25"},
        {"Vector3.length_xy(Vector3(3, 4, 9)), Vector3.length_xy_squared(Vector3(3, 4, 9))",
         "5 25"},
        // Any temporary serves as a vector: its first three floats.
        {"Vector3.length(Quaternion.from_elements(3, 4, 0, 1))", "5"},
    };
    expect_shown(cases);
}

TEST_F(Vector3TableTest, SettersChangeTheTemporaryInPlace) {
    // The results of the setters are not used, so the changes must reach the temporary itself: v
    // goes from (1, 2, 3) through z = 9 and x = 7 to (7, 2, 9).
    ASSERT_EQ(run("v = Vector3(1, 2, 3) Vector3.set_element(v, 3, 9) Vector3.set_x(v, 7) "
                  "w = Vector3(0, 0, 0) Vector3.set_xyz(w, 4, 5, 6) Vector3.set_y(w, 8) "
                  "Vector3.set_z(w, -1)"),
              "");
    EXPECT_EQ(shown("v, w"), "(7, 2, 9) (4, 8, -1)");
}

TEST_F(Vector3TableTest, SharedNamesAreOneFunction) {
    // Identity is compared, not results: the + operator on light userdata runs the very function
    // that Vector3.add names, so a change to one is a change to both.
    EXPECT_EQ(shown("same_function(Vector3.right, Vector3.x_axis), "
                    "same_function(Vector3.forward, Vector3.y_axis), "
                    "same_function(Vector3.up, Vector3.z_axis), "
                    "same_function(Vector3.add, LightUserData.__add), "
                    "same_function(Vector3.subtract, LightUserData.__sub), "
                    "same_function(Vector3.divide, LightUserData.__div)"),
              "true true true true true true");
}

TEST_F(Vector3TableTest, BoxesKeepTheirVectorAndTakeDefaultsForOtherCounts) {
    // Three numbers or one Vector3 fill a box; no argument, one number or two numbers make it
    // zero. That holds for store too: e starts as (9, 9, 9) and store(5) clears it instead of
    // leaving it alone.
    ASSERT_EQ(run("a = Vector3Box() b = Vector3Box(Vector3(1, 2, 3)) c = Vector3Box(4, 5, 6) "
                  "d = Vector3Box(1, 2) h = Vector3Box(5) "
                  "e = Vector3Box(9, 9, 9) e:store(5) "
                  "f = Vector3Box() f:store(Vector3(7, 8, 9)) "
                  "g = Vector3Box() g:store(1, 2, 3)"),
              "");
    const ExpressionCase cases[] = {
        {"a:unbox(), b:unbox(), c:unbox()", "(0, 0, 0) (1, 2, 3) (4, 5, 6)"},
        {"d:unbox(), h:unbox(), e:unbox()", "(0, 0, 0) (0, 0, 0) (0, 0, 0)"},
        {"f:unbox(), g:unbox()", "(7, 8, 9) (1, 2, 3)"},
        {"c.x, c[1], c.y, c[3], c.xy, c.w, c[4], c[true], #c", "4 4 5 6 nil nil nil nil 3"},
        {"c.yaw", "nil"}, // longer names are the table's, unlike on a temporary
    };
    expect_shown(cases);

    // Writes to w and to index 7 are ignored without an error, while z and index 1 take effect, so
    // (4, 5, 6) becomes (-4, 5, 9).
    ASSERT_EQ(run("c.w = 1 c[7] = 1 c.z = 9 c[1] = -4"), "");
    EXPECT_EQ(shown("c:unbox()"), "(-4, 5, 9)");
}

TEST_F(Vector3TableTest, BoxesOutliveTheirTemporaries) {
    ASSERT_EQ(run("kept = Vector3(1, 2, 3) box = Vector3Box(kept)"), "");
    // Going stale overwrites x of the temporary with infinity and leaves y at 2, which makes late
    // use visible. The box had copied the numbers before that and is unaffected.
    environment->mark_temporaries_stale();
    EXPECT_EQ(shown("box:unbox(), Vector3.x(kept), kept.y"), "(1, 2, 3) inf 2");
}

TEST_F(Vector3TableTest, RefusedArgumentsRaiseErrorsNamingTheFunction) {
    // Argument numbers count the box of a method call as the first, so box:store(true) complains
    // about argument 2. A missing argument reads "no value" and an explicit nil reads "nil".
    // Indices 0 and 4 are the nearest on either side of the accepted 1 to 3.
    const RefusalCase cases[] = {
        {"Vector3.add(Vector3(), 1)", "Vector3.add: argument 2 must be a Vector3, got number"},
        {"Vector3.length(nil)", "Vector3.length: argument 1 must be a Vector3, got nil"},
        {"Vector3.length()", "Vector3.length: argument 1 must be a Vector3, got no value"},
        {"Vector3.normalize(unit)", "Vector3.normalize: argument 1 must be a Vector3, got a unit"},
        {"Vector3.dot(Vector3(), camera)", "argument 2 must be a Vector3, got a light userdata "
                                           "that is no math value"},
        {"Vector3.cross(null, Vector3())", "got a null light userdata"},
        {"Vector3.x(Vector3Box())", "Vector3.x: argument 1 must be a Vector3, got a Vector3Box"},
        {"Vector3.set_xyz('1', 1, 2, 3)", "Vector3.set_xyz: argument 1 must be a Vector3"},
        {"Vector3.element(Vector3(), 0)", "Vector3.element: argument 2 must be from 1 to 3, got 0"},
        {"Vector3.element(Vector3(), 4)", "argument 2 must be from 1 to 3, got 4"},
        {"Vector3.set_element(Vector3(), 4, 1)", "Vector3.set_element: argument 2 must be from"},
        {"Vector3.set_element(Vector3(), nil, 1)", "must be from 1 to 3, got nil"},
        {"Vector3Box(unit)", "Vector3Box: argument 1 must be a Vector3, got a unit"},
        {"Vector3Box.store(Vector3(), 1, 2, 3)",
         "Vector3Box.store: argument 1 must be a Vector3Box, got a Vector3"},
        {"Vector3Box.unbox(QuaternionBox())", "must be a Vector3Box, got a QuaternionBox"},
        {"Vector3Box():store(true)", "Vector3Box.store: argument 2 must be a Vector3, got boolean"},
    };
    expect_refused(cases);
}

TEST_F(Vector3TableTest, BoxesNeedTheirTableInTheRegistry) {
    // A box is recognized by the table that the registry holds under its name. With 5 in that
    // place no box can be made, and one made earlier is no longer accepted as a box.
    ASSERT_EQ(run("kept = Vector3Box(1, 2, 3) debug.getregistry().Vector3Box = 5"), "");
    const RefusalCase cases[] = {
        {"Vector3Box(1, 2, 3)", "Vector3Box: the registry no longer holds the table Vector3Box"},
        {"kept:store(4, 5, 6)", "argument 1 must be a Vector3Box"},
    };
    expect_refused(cases);
}

} // namespace
} // namespace korvalin::test
