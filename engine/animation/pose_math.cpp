/*
 * Holds the per-bone arithmetic for blending, layering and copying poses, and the conversions that
 * go with it. The pose functions work on arrays the caller owns and trust count to fit every view
 * and mask passed in. A null mask gives every bone full weight.
 */
#include "animation/pose_math.h"

#include "foundation/math/math_values.h"

#include <cmath>
#include <cstring>

namespace korvalin {

Quaternion quaternion_inverse(const Quaternion& q) {
    f32 n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    // A near-zero or NaN length would spoil the division, so the quaternion is then just
    // conjugated. Otherwise {0, 0, 0, 2} has n 4 and gives w 0.5.
    if (!(n >= 1e-5f))
        n = 1.0f;
    return {-q.x / n, -q.y / n, -q.z / n, q.w / n};
}

NodeTransform local_from_rotation(const Quaternion& rotation, const Vector3& position) {
    NodeTransform local;
    Matrix3x3 r = Matrix3x3::from_quaternion(rotation);
    std::memcpy(local.rotation, r.m, sizeof r.m);
    local.position = position;
    local.scale = {1.0f, 1.0f, 1.0f};
    return local;
}

void blend_poses(PoseView out, PoseView a, PoseView b, f32 t, const f32* mask, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        f32 s = mask ? t * mask[i] : t;
        // Both positions are copied before the write, so out may be the same pose as a or b.
        Vector3 p = a.positions[i];
        Vector3 q = b.positions[i];
        out.positions[i] = {(1.0f - s) * p.x + s * q.x, (1.0f - s) * p.y + s * q.y,
                            (1.0f - s) * p.z + s * q.z};
        out.rotations[i] = math::blend(a.rotations[i], b.rotations[i], s);
    }
}

void add_pose(PoseView a, PoseView b, f32 c, const f32* mask, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        f32 m = mask ? mask[i] : 1.0f;
        f32 k = m * c;
        Vector3& p = a.positions[i];
        const Vector3& d = b.positions[i];
        p = {p.x + k * d.x, p.y + k * d.y, p.z + k * d.z};
        const Quaternion& q = b.rotations[i];
        f32 l = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
        f32 angle = 0.0f;
        Vector3 axis{0.0f, 0.0f, 1.0f};
        if (l >= 1e-5f) {
            // atan2 depends on the ratio of l to w, so b's rotation need not be of unit length.
            angle = 2.0f * std::atan2(l, q.w);
            axis = {q.x / l, q.y / l, q.z / l};
        }
        // Scales the angle, then halves it for the quaternion: a quarter turn at c 0.5 and mask 1
        // adds an eighth of a turn.
        f32 h = angle * c * m / 2.0f;
        f32 s = sinf(h);
        a.rotations[i] =
            math::multiply(a.rotations[i], {axis.x * s, axis.y * s, axis.z * s, cosf(h)});
    }
}

void copy_pose(PoseView to, PoseView from, u32 count) {
    if (count == 0)
        return;
    std::memcpy(to.rotations, from.rotations, u64(count) * sizeof(Quaternion));
    std::memcpy(to.positions, from.positions, u64(count) * sizeof(Vector3));
}

} // namespace korvalin
