// Poses between the engine's matrices and the physics layer's transforms. A Matrix4x4's rows 0 to
// 2 are the x, y and z axes (their lengths the scale) and row 3 the translation; a transform is a
// rotation quaternion (x, y, z, w) and a position, without scale. Pure functions; any thread.
#pragma once

#include "foundation/math/matrix.h"
#include "platform/physx/types.h"

namespace korvalin {

inline physx::Vec3 to_px(const Vector3& v) {
    return {v.x, v.y, v.z};
}

inline Vector3 from_px(const physx::Vec3& v) {
    return {v.x, v.y, v.z};
}

// The rotation of the axes as they are (a scaled axis gives a quaternion that is not of unit
// length), and the translation.
physx::Transform px_transform_from_matrix4x4(const Matrix4x4& m);
// The axes made unit length first, the rotation normalised; identity when an axis is shorter
// than 1e-5, the translation kept.
physx::Transform px_transform_from_scaled_matrix4x4(const Matrix4x4& m);
// Identity rotation for a quaternion whose squared length is 1e-5 or less; the position kept.
Matrix4x4 matrix4x4_from_px_transform(const physx::Transform& t);

} // namespace korvalin
