/*
 * Builds a world matrix from a stored rotation, position and scale, optionally cleaning tiny
 * rounding errors from its upper three rows.
 */
#include "world/placement_pose.h"

#include "foundation/math/math_values.h"

#include <cmath>

namespace korvalin {

Matrix4x4 pose_from_rotation_position_scale(const Quaternion& q, const Vector3& p,
                                            const Vector3& s) {
    Matrix4x4 m = math::rotation_matrix(q, p);
    const f32 lengths[3] = {s.x, s.y, s.z};
    for (int r = 0; r < 3; ++r) {
        Vector3 axis = math::row(m, r);
        // Dividing by the row's present length first makes the result exactly lengths[r] long; a
        // negative scale flips the row.
        math::set_row(m, r, math::scale(axis, lengths[r] / math::length(axis)));
    }
    return m;
}

Matrix4x4 snapped_pose(const Quaternion& q, const Vector3& p, const Vector3& s) {
    constexpr f32 snap = 1e-5f;
    Matrix4x4 m = pose_from_rotation_position_scale(q, p, s);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            f32& v = m.m[r][c];
            // The test sees entries already scaled, so a scale of 2 is kept while 1.000004 becomes
            // 1.
            if (std::fabs(v) < snap)
                v = 0;
            else if (std::fabs(v - 1) < snap)
                v = 1;
            else if (std::fabs(v + 1) < snap)
                v = -1;
        }
    }
    return m;
}

} // namespace korvalin
