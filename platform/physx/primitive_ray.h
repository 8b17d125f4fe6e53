// Inside the physics layer: rays met in closed form on the three primitive geometries (sphere,
// box, capsule). The collision library meets every convex shape with an iterative cast that stops
// when it is near enough, which on slanted faces, edges and rounded sides leaves hits up to
// centimetres outside the surface, with normals tilted to match; primitives need no iteration.
//
// Pure function; any thread.
#pragma once

#include "platform/physx/geometry.h"

#include <LinearMath/btTransform.h>

namespace korvalin::physx {

enum class PrimitiveRay {
    not_primitive, // another geometry: the caller asks the collision library
    miss,
    hit,
};

// The first point where the segment from -> to enters geometry at pose (a rigid world pose):
// fraction is where along the segment (0 at from, 1 at to) and normal the outward unit normal
// there, in world space. A segment that starts inside the shape misses it, as the library's casts
// do; one that starts on the surface heading in hits it at fraction 0. A segment of length 0
// misses.
PrimitiveRay primitive_ray(const Geometry& geometry, const btTransform& pose, const btVector3& from,
                           const btVector3& to, float& fraction, btVector3& normal);

} // namespace korvalin::physx
