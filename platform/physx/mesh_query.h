// The triangles of a triangle mesh or a height field that lie in a box, in world space: what
// character movement copies into its own list of nearby geometry, so that its sweeps test a few
// triangles instead of walking the mesh each time.
//
// Pure queries over shared meshes; any thread while nothing releases or modifies them. A
// geometry of another kind, or one that is not valid, yields nothing.
#pragma once

#include "platform/physx/geometry.h"
#include "platform/physx/geometry_query.h"

namespace korvalin::physx {

// Receives each triangle found, with its index in the mesh (a height field numbers them as a
// shape's raycast does: 2 (row x columns + column), plus HeightField::cell_triangle).
class TriangleSink {
public:
    virtual void add(const Triangle& world, uint32_t index) = 0;

protected:
    ~TriangleSink() = default;
};

// Each triangle of geometry at pose whose bounds meet bounds (world space), scaled as the
// geometry says. A triangle near a corner of the box may be reported though it misses the box
// itself: the test is the triangle's bounds, which only costs the caller a triangle more.
void find_overlap_triangles(const Geometry& geometry, const Transform& pose, const Bounds3& bounds,
                            TriangleSink& sink);

} // namespace korvalin::physx
