// Sweeps of one geometry against another at given poses, without a scene: what character
// movement runs against the simple records it keeps of the geometry around it. The swept
// geometry is a capsule or a sphere; the target a sphere, a capsule, a box or a list of
// triangles.
//
// A hit reports, as the flags ask: the point of contact on the target (scene_query_impact), the
// normal there pointing back at the swept geometry (scene_query_normal) and the distance moved
// before contact (scene_query_distance). A swept geometry that already overlaps the target where
// the sweep starts hits at once: with scene_query_initial_overlap the distance is minus the depth
// it would have to move to get out and the normal the direction to move it in (found by GJK and
// EPA when the cores intersect), otherwise the distance is 0 and the normal the reverse of the
// sweep. Merely touching the target while moving away from it is no hit.
//
// Pure functions; any thread. Failure: a geometry of an unsupported kind or not valid, a pose
// that is not valid or a direction that cannot be normalised is reported as an invalid
// parameter, and there is no hit.
#pragma once

#include "platform/physx/geometry.h"
#include "platform/physx/scene_query.h"

namespace korvalin::physx {

// Three corners; the side they are listed counter-clockwise from does not matter to sweeps.
struct Triangle {
    Vec3 vertex[3];
};
static_assert(sizeof(Triangle) == 36);

class GeometryQuery {
public:
    // geometry0 (a capsule or a sphere) at pose0 moved along unit_dir by up to distance against
    // geometry1 (a sphere, a capsule or a box) at pose1. True with hit filled on a hit.
    static bool sweep(const Vec3& unit_dir, float distance, const Geometry& geometry0,
                      const Transform& pose0, const Geometry& geometry1, const Transform& pose1,
                      SweepHit& hit, SceneQueryFlags flags);
};

// The capsule at pose moved along unit_dir by up to distance against count triangles: the
// nearest hit, with hit.face_index the triangle's index. cached_index (when below count) is
// tested first, so a sweep that hits the same triangle as last time rejects the others early;
// a triangle the capsule starts inside ends the sweep with that hit.
bool sweep_triangles(const Vec3& unit_dir, float distance, const CapsuleGeometry& capsule,
                     const Transform& pose, const Triangle* triangles, uint32_t count,
                     SweepHit& hit, SceneQueryFlags flags, uint32_t cached_index = 0);

// The pose of a capsule lying from p0 to p1 (its local x axis along the segment, turned by the
// shortest arc) and, when half_height is not null, the capsule's half height.
Transform transform_from_segment(const Vec3& p0, const Vec3& p1, float* half_height = nullptr);

} // namespace korvalin::physx
