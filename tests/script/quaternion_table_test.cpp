/*
 * Evaluates Lua expressions on the Quaternion and QuaternionBox tables and compares the text they
 * show, or the error they raise, with what is expected. Most tests fill an array of cases and hand
 * it to expect_shown or expect_refused from the shared math fixture. The two quarter turns made in
 * the constructor are globals that the cases reuse. Random draws are counted by replaying the
 * generator's sequence from a known seed.
 */
#include "foundation/math/random.h"
#include "tests/script/math_tables_fixture.h"

namespace korvalin::test {
namespace {

// The engine generator's state after n steps from 0, as a value of Math.random().
f32 nth_random_value(int n) {
    // The unsigned state wraps at 32 bits, which is part of the sequence. One step from 0 gives
    // 1013904223, or about 0.23607 once scaled.
    u32 state = 0;
    for (int i = 0; i < n; ++i)
        state = state * 1664525u + 1013904223u;
    // Scales by 2 to the power -32. The conversion to f32 rounds, so compare only with values
    // converted in the same way.
    return f32(state) * 0x1p-32f;
}

class QuaternionTableTest : public MathTablesFixture {
protected:
    // A quaternion holds the sine of half the angle along its axis and the cosine last, so a
    // quarter turn about z is (0, 0, 0.70711, 0.70711).
    QuaternionTableTest() {
        run("quarter_z = Quaternion(Vector3(0, 0, 1), math.pi / 2) "
            "quarter_x = Quaternion(Vector3(1, 0, 0), math.pi / 2)");
    }

    // How many values the call drew from the engine's generator (seeded 0 before it).
    int draws_of(const std::string& code) {
        // Seeding with 0 starts the engine's generator at the same state as nth_random_value.
        seed_global_random(0);
        EXPECT_EQ(run(code), "");
        // Draws one value more than the code did and finds its place in the sequence. If the code
        // drew 3, this is value 4, so n is 4 and the result 3.
        f32 next = f32(global_random()) * 0x1p-32f;
        // Recognises up to 48 draws; beyond that the result is -1, which matches no expected
        // count.
        for (int n = 1; n < 50; ++n)
            if (nth_random_value(n) == next)
                return n - 1;
        return -1;
    }
};

// The axis is used as given: length 2 and angle pi give 2 times the sine of pi/2, so z is 2. The
// inverse divides the conjugate by the squared length: for (0, 1, 0, 1) that is 2, giving -0.5 and
// 0.5. Two quarter turns about z multiply to the half turn (0, 0, 1, 0).
TEST_F(QuaternionTableTest, FunctionsComputeTheirRules) {
    // The slerp results can be checked by hand. For b = (0, 0, 0.28, 0.96) the midpoint is (0, 0,
    // 0.14, 0.98) with length 0.98995, and dividing by it gives 0.14142 and 0.98995. For a dot of
    // -0.5, -b is (0, 0, -0.86603, 0.5), 60 degrees from the identity, so halfway is 30 degrees:
    // (0, 0, -0.5, 0.86603).
    const ExpressionCase cases[] = {
        {"quarter_z", "(0, 0, 0.70711, 0.70711)"},
        {"Quaternion.axis_angle(Vector3(0, 0, 2), math.pi)", "(0, 0, 2, 0)"},
        {"Quaternion.to_elements(Quaternion.from_elements(1, 2, 3, 4))", "1 2 3 4"},
        {"Quaternion.identity()", "(0, 0, 0, 1)"},
        // The identity rotation as the matrix conversion gives it: the other sign.
        {"Quaternion.from_matrix4x4(Matrix4x4.identity())", "(0, 0, 0, -1)"},
        {"Quaternion.equal(Quaternion.from_matrix4x4(Matrix4x4.identity()), "
         "Quaternion.identity())",
         "false"},
        {"Quaternion.equal(quarter_z, Quaternion(Vector3(0, 0, 1), math.pi / 2))", "true"},
        {"Quaternion.multiply(quarter_z, quarter_z)", "(0, 0, 1, 0)"},
        {"Quaternion.normalize(Quaternion.from_elements(0, 0, 0, 0))", "(0, 0, 0, 1)"},
        {"Quaternion.normalize(Quaternion.from_elements(0, 0, 3, 4))", "(0, 0, 0.6, 0.8)"},
        {"Quaternion.inverse(Quaternion.from_elements(0, 1, 0, 1))", "(-0, -0.5, -0, 0.5)"},
        // Below a squared length of 1e-5: the conjugate.
        {"Quaternion.inverse(Quaternion.from_elements(0.001, 0, 0, 0.001))",
         "(-0.001, -0, -0, 0.001)"},
        {"Quaternion.conjugate(Quaternion.from_elements(1, 2, 3, 4))", "(-1, -2, -3, 4)"},
        {"Quaternion.negate(Quaternion.from_elements(1, 2, 3, 4))", "(-1, -2, -3, -4)"},
        {"Quaternion.dot(Quaternion.from_elements(1, 2, 3, 4), Quaternion.identity())", "4"},
        {"Quaternion.norm(Quaternion.from_elements(0, 0, 3, 4))", "5"},
        {"Quaternion.lerp(Quaternion.identity(), Quaternion.from_elements(0, 0, 1, 0), 0.5)",
         "(0, 0, 0.70711, 0.70711)"},
        // A negative dot blends from -a: at any t the opposite sign of b is reached at once.
        {"Quaternion.lerp(Quaternion.identity(), Quaternion.from_elements(0, 0, 0, -1), 0.5)",
         "(0, 0, 0, -1)"},
        // No hemisphere test: the blend through zero falls back to the identity.
        {"Quaternion.lerp_wrap(Quaternion.identity(), Quaternion.from_elements(0, 0, 0, -1), "
         "0.5)",
         "(0, 0, 0, 1)"},
        // a.b = 0.96: the normalised linear blend.
        {"Quaternion.slerp(Quaternion.identity(), Quaternion.from_elements(0, 0, 0.28, 0.96), "
         "0.5)",
         "(0, 0, 0.14142, 0.98995)"},
        // a.b = -0.5: halfway towards -b.
        {"Quaternion.slerp(Quaternion.identity(), "
         "Quaternion.from_elements(0, 0, math.sqrt(3) / 2, -0.5), 0.5)",
         "(0, 0, -0.5, 0.86603)"},
        {"same_function(Quaternion.matrix4x4, Matrix4x4.from_quaternion), "
         "same_function(Quaternion.from_matrix4x4, Matrix4x4.rotation)",
         "true true"},
        {"Quaternion.decompose(Quaternion.identity())", "(0, 0, 1) 0"},
        {"Quaternion.decompose(Quaternion(Vector3(0, 1, 0), 1))", "(0, 1, 0) 1"},
        {"Quaternion.angle(Quaternion(Vector3(1, 0, 0), 2))", "2"},
        {"Quaternion.rotate(quarter_z, Vector3(1, 2, 3))", "(-2, 1, 3)"},
        // Not normalised: a quaternion of length 2 scales by 4.
        {"Quaternion.rotate(Quaternion.from_elements(0, 0, 0, 2), Vector3(1, 0, 0))", "(4, 0, 0)"},
        {"Quaternion.to_string(Quaternion.from_elements(0.1, 0, 0, 1))", "(0.100000001, 0, 0, 1)"},
        {"Quaternion.right(quarter_z), Quaternion.forward(quarter_z), Quaternion.up(quarter_z)",
         "(0, 1, 0) (-1, 0, 0) (0, 0, 1)"},
        // The axes do not depend on the length.
        {"Quaternion.forward(Quaternion.from_elements(0, 0, 0, 2))", "(0, 1, 0)"},
        {"Quaternion.up(Quaternion.from_elements(0, 0, 0, 0))", "(0, 0, 1)"},
        {"Quaternion.is_valid(Quaternion.identity())", "true"},
        {"Quaternion.is_valid(Quaternion.from_elements(0, 0, 0, 1/0))", "false"},
    };
    expect_shown(cases);
}

// Turning (1, 2, 3) about x first gives (1, -3, 2), and then about z gives (3, 1, 2). The other
// order would end at (-2, -3, 1), so this vector tells the two apart.
TEST_F(QuaternionTableTest, AProductRotatesByItsSecondFactorFirst) {
    std::string product = shown("Quaternion.rotate(Quaternion.multiply(quarter_z, quarter_x), "
                                "Vector3(1, 2, 3))");
    EXPECT_EQ(product, "(3, 1, 2)");
    // The same rotation done in two calls, with the inner one being the product's second factor.
    EXPECT_EQ(shown("Quaternion.rotate(quarter_z, Quaternion.rotate(quarter_x, Vector3(1, 2, 3)))"),
              product);
}

// A zero direction or a zero up vector gives the identity, while looking along +y, the forward
// axis, gives the same rotation with the other sign.
TEST_F(QuaternionTableTest, LookTurnsForwardToTheDirection) {
    // An up of (0, 1, 1) loses its part along the direction (0, 1, 0), which leaves (0, 0, 1).
    // With up (0, 0, -1) the right axis is direction cross up, (-1, 0, 0). In the last case the
    // direction is parallel to the default up, so the up axis comes from random values and only
    // forward can be checked.
    const ExpressionCase cases[] = {
        {"Quaternion.look(Vector3(0, 0, 0))", "(0, 0, 0, 1)"},
        {"Quaternion.look(Vector3(1, 0, 0), Vector3(0, 0, 0))", "(0, 0, 0, 1)"},
        {"Quaternion.look(Vector3(0, 1, 0))", "(0, 0, 0, -1)"},
        {"Quaternion.forward(Quaternion.look(Vector3(2, 0, 0))), "
         "Quaternion.up(Quaternion.look(Vector3(2, 0, 0)))",
         "(1, 0, 0) (0, 0, 1)"},
        // The up axis lies in the plane of dir and up, made orthogonal to dir.
        {"Quaternion.up(Quaternion.look(Vector3(0, 1, 0), Vector3(0, 1, 1)))", "(0, 0, 1)"},
        {"Quaternion.right(Quaternion.look(Vector3(0, 1, 0), Vector3(0, 0, -1)))", "(-1, 0, 0)"},
        {"Quaternion.forward(Quaternion.look(Vector3(0, 0, 1)))", "(0, 0, 1)"},
    };
    expect_shown(cases);
}

// Scripts share this generator through Math.random, so a look that drew values needlessly would
// shift every later random number.
TEST_F(QuaternionTableTest, LookDrawsThreeValuesPerRetryOnlyWhenUpIsParallel) {
    EXPECT_EQ(draws_of("Quaternion.look(Vector3(1, 0, 0))"), 0);
    // Three draws mean that the first random up vector was already usable.
    EXPECT_EQ(draws_of("Quaternion.look(Vector3(0, 0, 1))"), 3);
    // Opposite directions of different length count as parallel too.
    EXPECT_EQ(draws_of("Quaternion.look(Vector3(0, 1, 0), Vector3(0, -5, 0))"), 3);
}

// The result of set_xyzw is not assigned, so the new values can show only if q itself was changed.
TEST_F(QuaternionTableTest, SetXyzwChangesTheTemporaryInPlace) {
    ASSERT_EQ(run("q = Quaternion.identity() Quaternion.set_xyzw(q, 1, 2, 3, 4)"), "");
    EXPECT_EQ(shown("q"), "(1, 2, 3, 4)");
}

// A box takes one quaternion or four numbers. Fewer numbers give the identity, both on creation
// (a, g) and on store, where d and h lose the 1, 2, 3, 4 they held.
TEST_F(QuaternionTableTest, BoxesKeepTheirQuaternionAndDefaultToTheIdentity) {
    ASSERT_EQ(run("a = QuaternionBox(1, 2) b = QuaternionBox(quarter_z) "
                  "c = QuaternionBox(1, 2, 3, 4) d = QuaternionBox(1, 2, 3, 4) d:store() "
                  "g = QuaternionBox(5) h = QuaternionBox(1, 2, 3, 4) h:store(5) "
                  "e = QuaternionBox() e:store(0, 0, 1, 0) f = QuaternionBox() f:store(quarter_x)"),
              "");
    // Marks the temporaries made so far as stale, so what unbox returns must come from the boxes'
    // own storage.
    environment->mark_temporaries_stale();
    // The elements are not readable as fields, so c.x is nil, while method names are looked up in
    // the QuaternionBox table.
    const ExpressionCase cases[] = {
        {"a:unbox(), b:unbox(), c:unbox()", "(0, 0, 0, 1) (0, 0, 0.70711, 0.70711) (1, 2, 3, 4)"},
        {"d:unbox(), e:unbox(), f:unbox()", "(0, 0, 0, 1) (0, 0, 1, 0) (0.70711, 0, 0, 0.70711)"},
        {"g:unbox(), h:unbox()", "(0, 0, 0, 1) (0, 0, 0, 1)"},
        {"c.x, c.store == QuaternionBox.store", "nil true"},
    };
    expect_shown(cases);
}

// Other math types, engine objects, boxes and plain numbers are all refused, and the message says
// which argument was wrong.
TEST_F(QuaternionTableTest, RefusedArgumentsRaiseErrorsNamingTheFunction) {
    // In a colon call the box is argument 1, so a wrong value passed to store is reported as
    // argument 2.
    const RefusalCase cases[] = {
        {"Quaternion.multiply(Vector3(), Quaternion.identity())",
         "Quaternion.multiply: argument 1 must be a Quaternion, got a Vector3"},
        {"Quaternion.to_elements(Matrix4x4.identity())", "must be a Quaternion, got a Matrix4x4"},
        {"Quaternion.rotate(Quaternion.identity(), unit)",
         "Quaternion.rotate: argument 2 must be a Vector3, got a unit"},
        {"Quaternion.look(nil)", "Quaternion.look: argument 1 must be a Vector3, got nil"},
        {"Quaternion.look(Vector3(1, 0, 0), camera)", "Quaternion.look: argument 2"},
        {"Quaternion(nil, 1)", "Quaternion: argument 1 must be a Vector3, got nil"},
        {"Quaternion.forward(QuaternionBox())", "got a QuaternionBox"},
        {"Quaternion.set_xyzw(12, 1, 2, 3, 4)", "Quaternion.set_xyzw: argument 1"},
        {"QuaternionBox(camera)", "QuaternionBox: argument 1 must be a Quaternion"},
        {"QuaternionBox.store(Vector3Box(), 1, 2, 3, 4)",
         "QuaternionBox.store: argument 1 must be a QuaternionBox, got a Vector3Box"},
        {"QuaternionBox():store(Vector3())",
         "QuaternionBox.store: argument 2 must be a Quaternion, got a Vector3"},
    };
    expect_refused(cases);
}

// A file handle is as large as a quaternion box: given the box's metatable, through the debug
// library or by pointing the registry entry at the handle's own metatable, it is still no box, and
// storing into it must not overwrite the handle.
TEST_F(QuaternionTableTest, AUserdataWithABoxMetatableIsNoBox) {
    // The first case changes the metatable of stdout alone. The second leaves stderr as it is and
    // changes what the registry calls a QuaternionBox, so comparing metatables would accept both.
    const RefusalCase cases[] = {
        {"debug.setmetatable(io.stdout, QuaternionBox)\n"
         "QuaternionBox.store(io.stdout, 1, 2, 3, 4)",
         "QuaternionBox.store: argument 1 must be a QuaternionBox"},
        {"debug.getregistry().QuaternionBox = getmetatable(io.stderr)\n"
         "QuaternionBox.store(io.stderr, 1, 2, 3, 4)",
         "QuaternionBox.store: argument 1 must be a QuaternionBox"},
    };
    expect_refused(cases);
    // Even an empty write goes through the handle, so it would fail had the numbers been stored
    // over it. stderr is used because stdout no longer has the file methods.
    EXPECT_EQ(run("io.stderr:write('')"), "");
}

} // namespace
} // namespace korvalin::test
