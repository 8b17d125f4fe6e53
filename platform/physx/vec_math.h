// Arithmetic on the layer's vectors and poses, for geometry code that works in them directly
// (sweeps, distances, the character code above the layer) without a round trip through the
// collision library's types. Pure functions; any thread.
#pragma once

#include "platform/physx/types.h"

#include <cmath>

namespace korvalin::physx {

inline Vec3 operator+(const Vec3& a, const Vec3& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline Vec3 operator-(const Vec3& a, const Vec3& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline Vec3 operator-(const Vec3& a) {
    return {-a.x, -a.y, -a.z};
}
inline Vec3 operator*(const Vec3& a, float s) {
    return {a.x * s, a.y * s, a.z * s};
}
inline Vec3& operator+=(Vec3& a, const Vec3& b) {
    return a = a + b;
}
inline Vec3& operator-=(Vec3& a, const Vec3& b) {
    return a = a - b;
}
inline bool operator==(const Vec3& a, const Vec3& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
}
inline float dot(const Vec3& a, const Vec3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float length_squared(const Vec3& a) {
    return dot(a, a);
}
inline float length(const Vec3& a) {
    return std::sqrt(dot(a, a));
}
// Zero for a vector too short to have a direction.
inline Vec3 normalized_or_zero(const Vec3& a) {
    float l = length(a);
    return l > 1e-20f ? a * (1.0f / l) : Vec3{};
}
inline float component(const Vec3& a, int axis) {
    return axis == 0 ? a.x : axis == 1 ? a.y : a.z;
}

// v turned by the unit quaternion q.
inline Vec3 rotate(const Quat& q, const Vec3& v) {
    Vec3 u{q.x, q.y, q.z};
    Vec3 t = cross(u, v) * 2.0f;
    return v + t * q.w + cross(u, t);
}
inline Vec3 rotate_inverse(const Quat& q, const Vec3& v) {
    return rotate({-q.x, -q.y, -q.z, q.w}, v);
}
inline Quat multiply(const Quat& a, const Quat& b) {
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w,
            a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}
// The pose b expressed in a's parent: a b.
inline Transform multiply(const Transform& a, const Transform& b) {
    return {multiply(a.q, b.q), a.p + rotate(a.q, b.p)};
}
inline Vec3 transform(const Transform& t, const Vec3& v) {
    return t.p + rotate(t.q, v);
}

} // namespace korvalin::physx
