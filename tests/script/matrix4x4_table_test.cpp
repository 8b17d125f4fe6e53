/*
 * Checks the Matrix4x4 table and Matrix4x4Box by running Lua code and comparing what show prints.
 * Matrices hold their axes in the first three rows and the translation in the fourth, and a vector
 * is transformed as a row from the left. The constructor leaves shared matrices as Lua globals;
 * tests of setters work on fresh matrices or a copy. Those globals are temporaries, so the box
 * test reads nothing but its boxes once they are stale.
 */
#include "tests/script/math_tables_fixture.h"

namespace korvalin::test {
namespace {

class Matrix4x4TableTest : public MathTablesFixture {
protected:
    Matrix4x4TableTest() {
        // Twelve numbers fill the first three columns row by row; the fourth column becomes 0, 0,
        // 0, 1. quarter_z turns x onto y, so turned has the axes (0, 1, 0), (-1, 0, 0), (0, 0, 1).
        run("counting = Matrix4x4(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12) "
            "quarter_z = Quaternion(Vector3(0, 0, 1), math.pi / 2) "
            "turned = Matrix4x4.from_quaternion_position(quarter_z, Vector3(1, 0, 0)) "
            "scaled = Matrix4x4(2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 1)");
    }
};

TEST_F(Matrix4x4TableTest, FunctionsComputeTheirRules) {
    // For transform, 1 * (0, 1, 0) + 2 * (-1, 0, 0) + 3 * (0, 0, 1) gives (-2, 1, 3), and the
    // translation makes it (-1, 1, 3). The rotations (0, 0, 0, -1) and (0, 0, 0, 1) are the same
    // turn, but the sign is pinned: an almost zero axis gives the positive one. A copy differs
    // under ~= because light userdata compare by address.
    const ExpressionCase cases[] = {
        {"counting", "(1, 2, 3, 0)(4, 5, 6, 0)(7, 8, 9, 0)(10, 11, 12, 1)"},
        {"Matrix4x4.equal(counting, "
         "Matrix4x4.from_elements(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12))",
         "true"},
        {"Matrix4x4.to_elements(counting)", "1 2 3 4 5 6 7 8 9 10 11 12"},
        {"Matrix4x4.zero()", "(0, 0, 0, 0)(0, 0, 0, 0)(0, 0, 0, 0)(0, 0, 0, 0)"},
        {"Matrix4x4.identity()", "(1, 0, 0, 0)(0, 1, 0, 0)(0, 0, 1, 0)(0, 0, 0, 1)"},
        {"Matrix4x4.from_translation(Vector3(7, 8, 9))",
         "(1, 0, 0, 0)(0, 1, 0, 0)(0, 0, 1, 0)(7, 8, 9, 1)"},
        {"Matrix4x4.from_quaternion(quarter_z)",
         "(0, 1, 0, 0)(-1, 0, 0, 0)(0, 0, 1, 0)(0, 0, 0, 1)"},
        {"Matrix4x4.from_quaternion(Quaternion.from_elements(0, 0, 0, 0.001))",
         "(1, 0, 0, 0)(0, 1, 0, 0)(0, 0, 1, 0)(0, 0, 0, 1)"},
        {"turned", "(0, 1, 0, 0)(-1, 0, 0, 0)(0, 0, 1, 0)(1, 0, 0, 1)"},
        {"Matrix4x4.from_axes(Vector3(1, 2, 3), Vector3(4, 5, 6), Vector3(7, 8, 9), "
         "Vector3(10, 11, 12))",
         "(1, 2, 3, 0)(4, 5, 6, 0)(7, 8, 9, 0)(10, 11, 12, 1)"},
        {"Matrix4x4.multiply(turned, Matrix4x4.inverse(turned))",
         "(1, 0, 0, 0)(0, 1, 0, 0)(0, 0, 1, 0)(0, 0, 0, 1)"},
        {"Matrix4x4.element(counting, 4, 1), Matrix4x4.element(counting, 2, 3), "
         "Matrix4x4.element(counting, 4, 4)",
         "10 6 1"},
        {"Matrix4x4.axis(counting, 2), Matrix4x4.axis(counting, 4)", "(4, 5, 6) (10, 11, 12)"},
        {"Matrix4x4.translation(counting)", "(10, 11, 12)"},
        {"Matrix4x4.x(counting), Matrix4x4.y(counting), Matrix4x4.z(counting)",
         "(1, 2, 3) (4, 5, 6) (7, 8, 9)"},
        {"Matrix4x4.right(counting), Matrix4x4.forward(counting), Matrix4x4.up(counting)",
         "(1, 2, 3) (4, 5, 6) (7, 8, 9)"},
        {"Matrix4x4.rotation(Matrix4x4.identity()), Matrix4x4.rotation(scaled)",
         "(0, 0, 0, -1) (0, 0, 0, -1)"},
        {"Matrix4x4.rotation(Matrix4x4(1, 0, 0, 0, 0.000001, 0, 0, 0, 1, 0, 0, 0))",
         "(0, 0, 0, 1)"},
        {"Matrix4x4.scale(scaled), Matrix4x4.scale(turned)", "(2, 2, 2) (1, 1, 1)"},
        {"Matrix4x4.transform(turned, Vector3(1, 2, 3))", "(-1, 1, 3)"},
        {"Matrix4x4.transform_without_translation(turned, Vector3(1, 2, 3))", "(-2, 1, 3)"},
        {"Matrix4x4.to_string(Matrix4x4.identity())",
         "x = [1, 0, 0]\ny = [0, 1, 0]\nz = [0, 0, 1]\nt = [0, 0, 0]\n"},
        {"Matrix4x4.copy(counting) ~= counting, "
         "Matrix4x4.equal(Matrix4x4.copy(counting), counting)",
         "true true"},
        {"Matrix4x4.equal(counting, turned)", "false"},
        {"Matrix4x4.is_valid(counting), Matrix4x4.is_valid(Matrix4x4(0, 0, 1/0, 0, 0, 0, 0, 0, "
         "0, 0, 0, 0))",
         "true false"},
        {"same_function(Matrix4x4.x, Matrix4x4.right), "
         "same_function(Matrix4x4.y, Matrix4x4.forward), "
         "same_function(Matrix4x4.z, Matrix4x4.up), "
         "same_function(Matrix4x4.set_x, Matrix4x4.set_right), "
         "same_function(Matrix4x4.set_y, Matrix4x4.set_forward), "
         "same_function(Matrix4x4.set_z, Matrix4x4.set_up)",
         "true true true true true true"},
    };
    expect_shown(cases);
}

TEST_F(Matrix4x4TableTest, AProductTransformsByItsFirstFactorFirst) {
    // turned takes (1, 2, 3) to (-1, 1, 3), then scaled doubles this and adds its translation:
    // (-2, 2, 7). The opposite order would give (-3, 2, 7), so the numbers tell the two
    // conventions apart.
    std::string product = shown("Matrix4x4.transform(Matrix4x4.multiply(turned, scaled), "
                                "Vector3(1, 2, 3))");
    EXPECT_EQ(product, "(-2, 2, 7)");
    EXPECT_EQ(shown("Matrix4x4.transform(scaled, Matrix4x4.transform(turned, Vector3(1, 2, 3)))"),
              product);
}

TEST_F(Matrix4x4TableTest, SettersChangeTheTemporaryInPlace) {
    // The order of the calls shapes the result: set_forward replaces the whole second axis,
    // including the 9 that set_element wrote there. The fourth column keeps its 0, 0, 0, 1
    // throughout.
    ASSERT_EQ(run("m = Matrix4x4.identity() Matrix4x4.set_element(m, 2, 3, 9) "
                  "Matrix4x4.set_axis(m, 1, Vector3(5, 6, 7)) "
                  "Matrix4x4.set_translation(m, Vector3(1, 2, 3)) "
                  "Matrix4x4.set_up(m, Vector3(0, 0, 4)) "
                  "Matrix4x4.set_forward(m, Vector3(0, 8, 0))"),
              "");
    EXPECT_EQ(shown("m"), "(5, 6, 7, 0)(0, 8, 0, 0)(0, 0, 4, 0)(1, 2, 3, 1)");
}

TEST_F(Matrix4x4TableTest, SetRotationDropsTheScaleAndKeepsTheTranslation) {
    // The axes of length 2 give way to the quaternion's unit axes, while row four is untouched.
    ASSERT_EQ(run("m = Matrix4x4(2, 0, 0, 0, 2, 0, 0, 0, 2, 7, 8, 9) "
                  "Matrix4x4.set_rotation(m, quarter_z)"),
              "");
    EXPECT_EQ(shown("m"), "(0, 1, 0, 0)(-1, 0, 0, 0)(0, 0, 1, 0)(7, 8, 9, 1)");
}

TEST_F(Matrix4x4TableTest, SetScaleRescalesEachAxis) {
    // set_scale writes into its argument, so the copy keeps turned as it was. An axis gets the
    // given length along its old direction: x goes from (0, 1, 0) to (0, 3, 0).
    ASSERT_EQ(run("m = Matrix4x4.copy(turned) Matrix4x4.set_scale(m, Vector3(3, 1, 2)) "
                  "z = Matrix4x4(1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0) "
                  "Matrix4x4.set_scale(z, Vector3(1, 1, 1))"),
              "");
    EXPECT_EQ(shown("Matrix4x4.scale(m), Matrix4x4.x(m)"), "(3, 1, 2) (0, 3, 0)");
    // A zero axis has no direction to keep: it becomes invalid rather than silently zero.
    EXPECT_EQ(shown("Matrix4x4.is_valid(z)"), "false");
}

TEST_F(Matrix4x4TableTest, LerpBlendsToUnitAxes) {
    // Both ends have scale 3, yet the blend has scale 1, so the scale of the inputs is lost. The
    // translation is the plain midpoint of (0, 0, 0) and (2, 0, 4), and x lies halfway through the
    // quarter turn, at 45 degrees.
    ASSERT_EQ(run("a = Matrix4x4(3, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0) "
                  "b = Matrix4x4.multiply(Matrix4x4.from_quaternion(quarter_z), a) "
                  "Matrix4x4.set_translation(b, Vector3(2, 0, 4)) "
                  "half = Matrix4x4.lerp(a, b, 0.5)"),
              "");
    EXPECT_EQ(shown("Matrix4x4.scale(half), Matrix4x4.translation(half), Matrix4x4.x(half)"),
              "(1, 1, 1) (1, 0, 2) (0.70711, 0.70711, 0)");
}

TEST_F(Matrix4x4TableTest, ValidForPhysicsNeedsARotationAndAFinitePosition) {
    // A uniform scale of 3 still passes. The refused matrices have a zero y axis, an infinite
    // translation, and a y axis of (1, 1, 0) that is not perpendicular to x.
    const ExpressionCase cases[] = {
        {"Matrix4x4.is_valid_for_physics(turned)", "true"},
        {"Matrix4x4.is_valid_for_physics(Matrix4x4.from_quaternion_position("
         "Quaternion(Vector3(1, 1, 0), 1.3), Vector3(1e6, -4, 2)))",
         "true"},
        {"Matrix4x4.is_valid_for_physics(Matrix4x4(3, 0, 0, 0, 3, 0, 0, 0, 3, 1, 2, 3))", "true"},
        {"Matrix4x4.is_valid_for_physics(Matrix4x4(1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0))", "false"},
        {"Matrix4x4.is_valid_for_physics(Matrix4x4(1, 0, 0, 0, 1, 0, 0, 0, 1, 1/0, 0, 0))",
         "false"},
        {"Matrix4x4.is_valid_for_physics(Matrix4x4(1, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0))", "false"},
    };
    expect_shown(cases);
}

TEST_F(Matrix4x4TableTest, BoxesKeepTheirMatrix) {
    // The boxes must be filled before the temporaries go stale; after that they answer from copies
    // of their own. No argument, or numbers in place of a matrix, gives the identity, while a zero
    // matrix stays zero down to its last element.
    ASSERT_EQ(run("a = Matrix4x4Box(Matrix4x4.zero()) b = Matrix4x4Box() c = Matrix4x4Box(1, 2) "
                  "d = Matrix4x4Box() d:store(counting)"),
              "");
    environment->mark_temporaries_stale();
    const ExpressionCase cases[] = {
        {"a:unbox()", "(0, 0, 0, 0)(0, 0, 0, 0)(0, 0, 0, 0)(0, 0, 0, 0)"},
        {"b:unbox(), c:unbox()", "(1, 0, 0, 0)(0, 1, 0, 0)(0, 0, 1, 0)(0, 0, 0, 1) "
                                 "(1, 0, 0, 0)(0, 1, 0, 0)(0, 0, 1, 0)(0, 0, 0, 1)"},
        {"d:unbox()", "(1, 2, 3, 0)(4, 5, 6, 0)(7, 8, 9, 0)(10, 11, 12, 1)"},
    };
    expect_shown(cases);
}

TEST_F(Matrix4x4TableTest, RefusedArgumentsRaiseErrorsNamingTheFunction) {
    // Row, column and axis numbers run from 1 to 4. A method call counts the box as argument 1, so
    // the matrix missing from store() is argument 2. Matrix4x4Box refuses a temporary of the wrong
    // kind, although it takes plain numbers as in the test above.
    const RefusalCase cases[] = {
        {"Matrix4x4.transform(Quaternion.identity(), Vector3())",
         "Matrix4x4.transform: argument 1 must be a Matrix4x4, got a Quaternion"},
        {"Matrix4x4.multiply(counting, unit)",
         "Matrix4x4.multiply: argument 2 must be a Matrix4x4, got a unit"},
        {"Matrix4x4.rotation(Vector3())", "Matrix4x4.rotation: argument 1 must be a Matrix4x4"},
        {"Matrix4x4.from_quaternion(camera)", "Matrix4x4.from_quaternion: argument 1 must be a "
                                              "Quaternion"},
        {"Matrix4x4.element(counting, 5, 1)",
         "Matrix4x4.element: argument 2 must be from 1 to 4, got 5"},
        {"Matrix4x4.element(counting, 1, 0)", "argument 3 must be from 1 to 4, got 0"},
        {"Matrix4x4.set_element(counting, 0, 1, 1)", "Matrix4x4.set_element: argument 2"},
        {"Matrix4x4.axis(counting, 5)", "Matrix4x4.axis: argument 2 must be from 1 to 4"},
        {"Matrix4x4.set_axis(counting, -1, Vector3())", "Matrix4x4.set_axis: argument 2"},
        {"Matrix4x4.set_axis(counting, 1, nil)", "Matrix4x4.set_axis: argument 3 must be a "
                                                 "Vector3, got nil"},
        {"Matrix4x4Box(Vector3())", "Matrix4x4Box: argument 1 must be a Matrix4x4, got a Vector3"},
        {"Matrix4x4Box():store()",
         "Matrix4x4Box.store: argument 2 must be a Matrix4x4, got no value"},
        {"Matrix4x4Box.store(counting, counting)",
         "Matrix4x4Box.store: argument 1 must be a Matrix4x4Box, got a Matrix4x4"},
    };
    expect_refused(cases);
}

} // namespace
} // namespace korvalin::test
