// Squared distances between segments and boxes, with the places where they are closest: what
// character movement needs to decide which obstacles a swept volume may reach and which capsules
// overlap. Segments are origin + s extent for s in [0, 1]; a segment of zero extent is a point.
//
// Pure functions; any thread. Exact for finite input (no iteration, no tolerance).
#pragma once

#include "platform/physx/types.h"

namespace korvalin::physx {

// The squared distance between two segments; s and t (when not null) receive the parameters of
// the closest points on each. Parallel segments take the closest pair with the smallest s.
float distance_segment_segment_squared(const Vec3& origin0, const Vec3& extent0,
                                       const Vec3& origin1, const Vec3& extent1, float* s = nullptr,
                                       float* t = nullptr);

// The squared distance between the segment p0-p1 and a solid box of half extents centred at
// centre and turned by rotation; zero when they meet. segment_parameter and box_point (when not
// null) receive the closest point's parameter on the segment and the closest point of the box
// (world space).
float distance_segment_box_squared(const Vec3& p0, const Vec3& p1, const Vec3& centre,
                                   const Vec3& half_extents, const Quat& rotation,
                                   float* segment_parameter = nullptr, Vec3* box_point = nullptr);

// The closest point of the solid triangle a b c to point.
Vec3 closest_point_on_triangle(const Vec3& point, const Vec3& a, const Vec3& b, const Vec3& c);

} // namespace korvalin::physx
