// Rotations and shape poses in the physics layer's terms: the product of two quaternions and the
// world pose of a shape, which vehicles, shape drawing and shape queries share.
//
// Pure functions; main thread for shape_global_pose (it reads the shape's actor).
#pragma once

#include "platform/physx/types.h"

namespace korvalin {

namespace physx {
class Shape;
}

// The Hamilton product a b of quaternions stored (x, y, z, w): the rotation b, then a.
physx::Quat quaternion_multiply(const physx::Quat& a, const physx::Quat& b);
// The shape's local pose carried by its actor's global pose; the actor's scale is not in it.
physx::Transform shape_global_pose(const physx::Shape& shape);

} // namespace korvalin
