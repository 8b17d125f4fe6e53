/*
 * Checks matrix inversion, conversions between matrices and quaternions, and the centring of an
 * oriented box, by hand-worked values and round trips. Basis vectors lie in the rows of a matrix
 * and the translation in row 3. A quaternion and its negation describe the same rotation, and the
 * conversions differ in which of the two they return. The tests therefore either pin the sign or
 * compare the matrices built from the quaternions.
 */
#include "foundation/math/matrix.h"

#include <cmath>
#include <gtest/gtest.h>

namespace korvalin {
namespace {

// The result must start zeroed, since each entry accumulates four products.
Matrix4x4 multiply(const Matrix4x4& a, const Matrix4x4& b) {
    Matrix4x4 r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k)
                r.m[i][j] += a.m[i][k] * b.m[k][j];
    return r;
}

void expect_identity(const Matrix4x4& m) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(m.m[i][j], i == j ? 1.0f : 0.0f, 1e-5f) << i << "," << j;
}

TEST(Matrix4x4Inverse, PivotsAndStopsAtSingular) {
    // The first column is (0, 0, 0, 1): row 3 must become the first pivot.
    Matrix4x4 m{{{0, 2, 0, 0}, {0, 0, 3, 0}, {0, 1, 1, 4}, {1, 0, 0, 5}}};
    Matrix4x4 inverse = Matrix4x4::inverse(m);
    expect_identity(multiply(m, inverse));
    expect_identity(multiply(inverse, m));

    // A rotation with a translation.
    Matrix4x4 pose{{{0, 1, 0, 0}, {-1, 0, 0, 0}, {0, 0, 1, 0}, {3, -2, 7, 1}}};
    expect_identity(multiply(pose, Matrix4x4::inverse(pose)));

    // Singular: the elimination stops at the first zero pivot, no NaN spreads.
    Matrix4x4 singular{{{1, 2, 0, 0}, {2, 4, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    // Row 1 is twice row 0, so clearing the first column leaves row 1 all zero and the second
    // column has no pivot. What comes back is a half-reduced matrix, not an inverse, so only
    // finiteness is checked.
    Matrix4x4 partial = Matrix4x4::inverse(singular);
    for (auto& row : partial.m)
        for (f32 value : row)
            EXPECT_TRUE(std::isfinite(value));
    Matrix4x4 zero{};
    // The very first pivot is missing, so the identity that the elimination starts from comes back
    // untouched. An identity result therefore does not prove that the input could be inverted.
    expect_identity(Matrix4x4::inverse(zero));
}

// Compares component by component, so q and -q count as different here.
void expect_quaternion(const Quaternion& q, f32 x, f32 y, f32 z, f32 w, const char* name) {
    EXPECT_NEAR(q.x, x, 1e-5f) << name;
    EXPECT_NEAR(q.y, y, 1e-5f) << name;
    EXPECT_NEAR(q.z, z, 1e-5f) << name;
    EXPECT_NEAR(q.w, w, 1e-5f) << name;
}

TEST(QuaternionFromMatrix, SignConventions) {
    Matrix3x3 identity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    expect_quaternion(Quaternion::from_matrix3x3(identity), 0, 0, 0, 1, "positive-w identity");
    expect_quaternion(Quaternion::from_matrix3(identity), 0, 0, 0, -1, "negative-w identity");

    // For a half turn w is 0, so its sign cannot choose between q and -q; both conversions must
    // settle on +x.
    Matrix3x3 half_turn_x{{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};
    expect_quaternion(Quaternion::from_matrix3x3(half_turn_x), 1, 0, 0, 0, "positive-w 180 x");
    expect_quaternion(Quaternion::from_matrix3(half_turn_x), 1, 0, 0, 0, "negative-w 180 x");

    // Round trips through Matrix3x3::from_quaternion, in each fallback branch too.
    const Quaternion rotations[] = {
        {0.1f, 0.2f, 0.3f, 0.927362f},
        {0.9f, 0.3f, 0.1f, 0.299999f},
        {0.2f, 0.95f, 0.1f, 0.214476f},
        {0.1f, 0.3f, 0.9f, -0.299999f},
    };
    // The trace of a rotation matrix is 4w² - 1: about 2.44 for the first entry and negative for
    // the other three, whose largest components are x, y and z in turn.
    for (Quaternion q : rotations) {
        // The literals are not all of unit length: the squares of the third add up to about
        // 0.9985.
        q.normalize();
        Matrix3x3 m = Matrix3x3::from_quaternion(q);
        Quaternion positive = Quaternion::from_matrix3x3(m);
        // Either q or -q is a correct answer. The dot product of two unit quaternions for one
        // rotation is close to 1 or -1, so its sign tells which one came back.
        f32 sign =
            positive.x * q.x + positive.y * q.y + positive.z * q.z + positive.w * q.w > 0 ? 1 : -1;
        expect_quaternion(positive, sign * q.x, sign * q.y, sign * q.z, sign * q.w, "round trip");
        Quaternion negative = Quaternion::from_matrix3(m);
        // Going back to a matrix removes the sign question, because negating all four components
        // leaves their products unchanged.
        Matrix3x3 back = Matrix3x3::from_quaternion(negative);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(back.m[r][c], m.m[r][c], 1e-5f) << "negative-w same rotation";
    }
}

TEST(QuaternionFromMatrix, ScaledRowsAndDegenerateMatrices) {
    Quaternion q{0.2f, -0.4f, 0.1f, 0.8f};
    q.normalize();
    Matrix3x3 r = Matrix3x3::from_quaternion(q);
    Matrix4x4 unscaled{}, scaled{};
    // The rows of a rotation have length 1, so after scaling their lengths are 2, 0.5 and 3, which
    // from_matrix has to divide out again.
    const f32 scales[3] = {2.0f, 0.5f, 3.0f};
    for (int row = 0; row < 3; ++row)
        for (int c = 0; c < 3; ++c) {
            unscaled.m[row][c] = r.m[row][c];
            scaled.m[row][c] = r.m[row][c] * scales[row];
        }
    unscaled.m[3][3] = scaled.m[3][3] = 1;
    Quaternion expected = Quaternion::from_matrix4(unscaled);
    EXPECT_LE(expected.w, 0.0f);
    Quaternion from_scaled = Quaternion::from_matrix(scaled);
    expect_quaternion(from_scaled, expected.x, expected.y, expected.z, expected.w, "scaled rows");

    Matrix4x4 flat = scaled;
    // A row of length zero has no direction to recover, so the whole result falls back to the
    // identity, with w = +1 rather than the non-positive w seen above.
    flat.m[1][0] = flat.m[1][1] = flat.m[1][2] = 0;
    expect_quaternion(Quaternion::from_matrix(flat), 0, 0, 0, 1, "zero-length row");

    Quaternion zero{0, 0, 0, 0};
    // A zero quaternion reports 0 and keeps its components; dividing by its length would give NaN.
    EXPECT_EQ(zero.normalize(), 0.0f);
    expect_quaternion(zero, 0, 0, 0, 0, "normalising zero");
}

TEST(QuaternionLookRotation, ForwardBecomesYAndUpZ) {
    struct Case {
        Vector3 forward, up;
    };
    // In each case forward and up are unit vectors at right angles, so both must reappear
    // unchanged as rows 1 and 2.
    const Case cases[] = {{{0, 1, 0}, {0, 0, 1}},
                          {{1, 0, 0}, {0, 0, 1}},
                          {{0, 0, -1}, {0, 1, 0}},
                          {{0.6f, 0.8f, 0}, {0, 0, 1}}};
    for (const Case& c : cases) {
        Matrix3x3 m = Matrix3x3::from_quaternion(Quaternion::look_rotation(c.forward, c.up));
        const f32 forward[3] = {c.forward.x, c.forward.y, c.forward.z};
        const f32 up[3] = {c.up.x, c.up.y, c.up.z};
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(m.m[1][i], forward[i], 1e-5f);
            EXPECT_NEAR(m.m[2][i], up[i], 1e-5f);
        }
    }
    Quaternion straight = Quaternion::look_rotation({0, 1, 0}, {0, 0, 1});
    expect_quaternion(straight, 0, 0, 0, -1, "looking along y is the identity, negative w");
}

TEST(OrientedBox, CentringMovesTheFrameAlongItsAxes) {
    OrientedBox box{};
    // Rotated a quarter turn about z: the box's x axis is the world's y.
    box.pose = Matrix4x4{{{0, 1, 0, 0}, {-1, 0, 0, 0}, {0, 0, 1, 0}, {10, 20, 30, 1}}};
    box.minimum = {0, -2, 1};
    box.maximum = {4, 2, 5};
    // The centre in box space is (2, 0, 3). The 2 along the box's x axis moves world y from 20 to
    // 22, and the 3 along z moves 30 to 33. The limits become -2 and 2 on each axis while the
    // rotation stays as it was.
    OrientedBox centred = oriented_box_centered(box);
    EXPECT_FLOAT_EQ(centred.pose.m[3][0], 10.0f);
    EXPECT_FLOAT_EQ(centred.pose.m[3][1], 22.0f);
    EXPECT_FLOAT_EQ(centred.pose.m[3][2], 33.0f);
    EXPECT_FLOAT_EQ(centred.minimum.x, -2.0f);
    EXPECT_FLOAT_EQ(centred.maximum.y, 2.0f);
    EXPECT_FLOAT_EQ(centred.maximum.z, 2.0f);
    EXPECT_FLOAT_EQ(centred.pose.m[0][1], 1.0f);
}

} // namespace
} // namespace korvalin
