// Inside the physics layer: the layer's vectors and poses to and from the collision library's,
// and the checks the layer makes of poses it is given. Pure functions; any thread.
#pragma once

#include "platform/physx/types.h"

#include <LinearMath/btTransform.h>

#include <cmath>

namespace korvalin::physx {

inline btVector3 to_bullet(const Vec3& v) {
    return btVector3(v.x, v.y, v.z);
}

inline btQuaternion to_bullet(const Quat& q) {
    return btQuaternion(q.x, q.y, q.z, q.w);
}

inline btTransform to_bullet(const Transform& t) {
    return btTransform(to_bullet(t.q), to_bullet(t.p));
}

inline Vec3 from_bullet(const btVector3& v) {
    return {v.x(), v.y(), v.z()};
}

inline Quat from_bullet(const btQuaternion& q) {
    return {q.x(), q.y(), q.z(), q.w()};
}

inline Transform from_bullet(const btTransform& t) {
    return {from_bullet(t.getRotation()), from_bullet(t.getOrigin())};
}

inline bool is_finite(const Vec3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Finite, with a rotation of unit length (to single-precision slack).
inline bool is_valid(const Transform& t) {
    const Quat& q = t.q;
    if (!is_finite(t.p) || !std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z) ||
        !std::isfinite(q.w))
        return false;
    float length_squared = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    return std::fabs(length_squared - 1.0f) < 1e-3f;
}

} // namespace korvalin::physx
