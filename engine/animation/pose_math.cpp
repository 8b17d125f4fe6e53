#include "animation/pose_math.h"

#include "script/math/math_values.h"

#include <cmath>
#include <cstring>

namespace korvalin {

Quaternion quaternion_inverse(const Quaternion& q) {
    f32 n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    if (!(n >= 1e-5f))
        n = 1.0f;
    return {-q.x / n, -q.y / n, -q.z / n, q.w / n};
}

Matrix4x4 local_matrix(const NodeLocal& local) {
    const f32 s[3] = {local.scale.x, local.scale.y, local.scale.z};
    Matrix4x4 m;
    for (u32 r = 0; r < 3; ++r) {
        for (u32 c = 0; c < 3; ++c)
            m.m[r][c] = local.rotation[r][c] * s[r];
        m.m[r][3] = 0.0f;
    }
    m.m[3][0] = local.position.x;
    m.m[3][1] = local.position.y;
    m.m[3][2] = local.position.z;
    m.m[3][3] = 1.0f;
    return m;
}

NodeLocal local_from_rotation(const Quaternion& rotation, const Vector3& position) {
    NodeLocal local;
    Matrix3x3 r = Matrix3x3::from_quaternion(rotation);
    std::memcpy(local.rotation, r.m, sizeof r.m);
    local.position = position;
    local.scale = {1.0f, 1.0f, 1.0f};
    return local;
}

void blend_poses(PoseView out, PoseView a, PoseView b, f32 t, const f32* mask, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        f32 s = mask ? t * mask[i] : t;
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
            angle = 2.0f * std::atan2(l, q.w);
            axis = {q.x / l, q.y / l, q.z / l};
        }
        f32 h = angle * c * m / 2.0f;
        f32 s = sinf(h);
        a.rotations[i] =
            math::multiply(a.rotations[i], {axis.x * s, axis.y * s, axis.z * s, cosf(h)});
    }
}

NodeLocal multiply_locals(const NodeLocal& child, const NodeLocal& parent) {
    const f32 cs[3] = {child.scale.x, child.scale.y, child.scale.z};
    const f32 ps[3] = {parent.scale.x, parent.scale.y, parent.scale.z};
    NodeLocal t;
    f32 lengths[3];
    for (u32 r = 0; r < 3; ++r) {
        f32 row[3];
        for (u32 c = 0; c < 3; ++c) {
            row[c] = 0.0f;
            for (u32 k = 0; k < 3; ++k)
                row[c] += child.rotation[r][k] * cs[r] * parent.rotation[k][c] * ps[k];
        }
        lengths[r] = std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
        for (u32 c = 0; c < 3; ++c)
            t.rotation[r][c] = row[c] / lengths[r];
    }
    t.scale = {lengths[0], lengths[1], lengths[2]};
    const f32 p[3] = {child.position.x, child.position.y, child.position.z};
    f32 out[3] = {parent.position.x, parent.position.y, parent.position.z};
    for (u32 k = 0; k < 3; ++k)
        for (u32 c = 0; c < 3; ++c)
            out[c] += p[k] * parent.rotation[k][c] * ps[k];
    t.position = {out[0], out[1], out[2]};
    return t;
}

void copy_pose(PoseView to, PoseView from, u32 count) {
    if (count == 0)
        return;
    std::memcpy(to.rotations, from.rotations, u64(count) * sizeof(Quaternion));
    std::memcpy(to.positions, from.positions, u64(count) * sizeof(Vector3));
}

} // namespace korvalin
