/*
 * Casts one closest-hit ray for a particle and reduces the hit to a plane, leaving a zeroed result
 * on a miss.
 */
#include "world/particle_queries.h"

#include "foundation/memory/memory_globals.h"
#include "physics/physics_world.h"

#include <cmath>

namespace korvalin {

CollisionPlaneResult raycast_collision_plane(PhysicsWorld& physics, const Vector3& origin,
                                             const Vector3& v, const QueryFilter& filter) {
    f32 length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    Vector3 direction = {0.0f, 0.0f, -1.0f};
    if (length > 0.001f)
        direction = {v.x / length, v.y / length, v.z / length};
    // A v of (3, 0, 4) has length 5, so the ray reaches 27 units; a zero v still reaches 2 units
    // down.
    Ray ray{origin, direction, 5.0f * length + 2.0f};
    QueryCache cache;
    RaycastResult hit(default_allocator());
    physics.raycast(ray, filter, cache, hit);

    CollisionPlaneResult plane = {};
    if (hit.hit) {
        const Vector3& n = hit.closest.normal;
        const Vector3& p = hit.closest.position;
        plane.hit = 1;
        plane.normal = n;
        // A normal of (0, 0, 1) hit at z = 7 gives distance 7.
        plane.distance = n.x * p.x + n.y * p.y + n.z * p.z;
    }
    return plane;
}

} // namespace korvalin
