// The World's answers to the physics questions particle effects cannot answer themselves: a ray
// turned into the plane a particle meets (raycast_collision_plane), and the ground heights of a
// particle height grid (HeightGrid::fill, particles/height_grid.h).
//
// Main thread, during the World's scene step, through its PhysicsWorld. Nothing fails: a miss
// is an answer.
#pragma once

#include "foundation/math/vector3.h"
#include "particles/particle_world.h"
#include "physics/scene_queries.h"

namespace korvalin {

class PhysicsWorld;

// The plane normal · p = distance at the hit; normal and distance mean nothing when hit is 0.
using CollisionPlaneResult = ParticleRaycastResult;

// One closest-hit ray from origin along v over 5·|v| + 2; a v of length 0.001 or less casts
// straight down.
CollisionPlaneResult raycast_collision_plane(PhysicsWorld& physics, const Vector3& origin,
                                             const Vector3& v, const QueryFilter& filter);

} // namespace korvalin
