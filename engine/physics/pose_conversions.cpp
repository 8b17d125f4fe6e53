/*
 * Converts between row-axis matrices and rotation-plus-position transforms. Both matrix readers
 * fill a 3x3 rotation and share one helper that makes the quaternion and copies row 3 as the
 * position; scale is lost on the way in, so a round trip returns none.
 */
#include "physics/pose_conversions.h"

#include "foundation/math/math_values.h"

namespace korvalin {

namespace {

constexpr f32 shortest_axis = 1e-5f;

physx::Transform transform(const Matrix3x3& rotation, const Matrix4x4& m, bool normalize) {
    Quaternion q = Quaternion::from_matrix3x3(rotation);
    if (normalize)
        q.normalize();
    return {{q.x, q.y, q.z, q.w}, {m.m[3][0], m.m[3][1], m.m[3][2]}};
}

} // namespace

physx::Transform px_transform_from_matrix4x4(const Matrix4x4& m) {
    Matrix3x3 rotation;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            rotation.m[r][c] = m.m[r][c];
    return transform(rotation, m, false);
}

physx::Transform px_transform_from_scaled_matrix4x4(const Matrix4x4& m) {
    Matrix3x3 rotation = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    bool degenerate = false;
    // One short axis drops the whole rotation: lengths 2, 2 and 0 give identity, so the division
    // below never meets a near-zero length.
    for (int r = 0; r < 3; ++r)
        degenerate = degenerate || math::length(math::row(m, r)) < shortest_axis;
    if (!degenerate) {
        for (int r = 0; r < 3; ++r) {
            Vector3 axis = math::row(m, r);
            axis = math::scale(axis, 1 / math::length(axis));
            rotation.m[r][0] = axis.x;
            rotation.m[r][1] = axis.y;
            rotation.m[r][2] = axis.z;
        }
    }
    return transform(rotation, m, true);
}

Matrix4x4 matrix4x4_from_px_transform(const physx::Transform& t) {
    Matrix4x4 m = Matrix4x4::identity();
    const physx::Quat& q = t.q;
    // The threshold is applied to the squared length here: a quaternion of length 0.003 has
    // 0.000009 and keeps the identity rows.
    if (q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w > shortest_axis) {
        Matrix3x3 rotation = Matrix3x3::from_quaternion({q.x, q.y, q.z, q.w});
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                m.m[r][c] = rotation.m[r][c];
    }
    m.m[3][0] = t.p.x;
    m.m[3][1] = t.p.y;
    m.m[3][2] = t.p.z;
    return m;
}

} // namespace korvalin
