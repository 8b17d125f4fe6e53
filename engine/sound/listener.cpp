/*
 * Turns poses into matrices and points into listener space. make_listener_pose stores a pose
 * together with its inverse, and listener_relative reads only that inverse, so a pose written
 * without it would leave sounds placed by the old one.
 */
#include "sound/listener.h"

#include <algorithm>
#include <cmath>

namespace korvalin {

namespace {

// Row-vector convention: the point multiplies from the left and row 3 is added as the translation.
Vector3 transform_point(const Matrix4x4& m, const Vector3& p) {
    return {p.x * m.m[0][0] + p.y * m.m[1][0] + p.z * m.m[2][0] + m.m[3][0],
            p.x * m.m[0][1] + p.y * m.m[1][1] + p.z * m.m[2][1] + m.m[3][1],
            p.x * m.m[0][2] + p.y * m.m[1][2] + p.z * m.m[2][2] + m.m[3][2]};
}

f32 length(const Vector3& v) {
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

} // namespace

Matrix4x4 sound_pose_to_matrix(const SoundPose& pose) {
    const Vector3& f = pose.forward;
    const Vector3& u = pose.up;
    // Right is forward cross up: forward (0, 1, 0) and up (0, 0, 1) give (1, 0, 0). Nothing is
    // normalized, so the two must be unit length and perpendicular for the result to be a
    // rotation.
    Vector3 x = {f.y * u.z - f.z * u.y, f.z * u.x - f.x * u.z, f.x * u.y - f.y * u.x};
    return {{{x.x, x.y, x.z, 0.0f},
             {f.x, f.y, f.z, 0.0f},
             {u.x, u.y, u.z, 0.0f},
             {pose.position.x, pose.position.y, pose.position.z, 1.0f}}};
}

void make_listener_pose(Listener& listener, const Matrix4x4& pose) {
    listener.pose = pose;
    Matrix4x4& inverse = listener.inverse_pose;
    inverse = Matrix4x4::identity();
    // The inverse of a rotation is its transpose; a scaled pose would come out wrong.
    for (u32 r = 0; r < 3; ++r) {
        for (u32 c = 0; c < 3; ++c)
            inverse.m[r][c] = pose.m[c][r];
    }
    // -t rotated into listener space: the dot product of t with each axis.
    for (u32 c = 0; c < 3; ++c) {
        inverse.m[3][c] = -(pose.m[3][0] * pose.m[c][0] + pose.m[3][1] * pose.m[c][1] +
                            pose.m[3][2] * pose.m[c][2]);
    }
}

ListenerRelative listener_relative(const Listener& listener, const Vector3& point) {
    Vector3 q = transform_point(listener.inverse_pose, point);
    if (listener.mode != u32(ListenerMode::listener_2d))
        return {length(q), q};
    const Vector3& size = listener.size;
    // With a half width of 4, a source at x = 2 gives s = 0.5 and the direction (0.5, 0.87, 0).
    // The forward part is never negative, so a 2D listener hears nothing from behind.
    f32 s = std::clamp(q.x / (size.x != 0.0f ? size.x : 1.0f), -1.0f, 1.0f);
    // Inside the box each term is 0, and so is the distance; x = 6 against a half width of 4
    // counts as 2.
    Vector3 outside = {std::max(std::fabs(q.x) - size.x, 0.0f),
                       std::max(std::fabs(q.y) - size.y, 0.0f),
                       std::max(std::fabs(q.z) - size.z, 0.0f)};
    return {length(outside), {s, std::sqrt(1.0f - s * s), 0.0f}};
}

} // namespace korvalin
