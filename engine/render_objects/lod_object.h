// LODObject: a unit's level-of-detail switch over some of its meshes, placed by a node of its
// unit's scene graph.
//
// Owned by its unit, which made it from a LOD template; main thread only. Nothing here fails.
#pragma once

#include "foundation/math/matrix.h"
#include "renderer/state_reflection_writer.h"

namespace korvalin {

// Stands in until LOD objects are built: name, placement, bounds and visibility; no level is
// chosen.
class LODObject {
public:
    LODObject(u32 name, u32 node, const Vector3& bounds_min, const Vector3& bounds_max)
        : node(node), name(name), bounds_min(bounds_min), bounds_max(bounds_max) {}
    LODObject(const LODObject&) = delete;
    LODObject& operator=(const LODObject&) = delete;

    // world_poses is the scene graph's array of node world matrices; it outlives the object.
    void link_to(const Matrix4x4* world_poses) { world_poses_ = world_poses; }
    const Matrix4x4& world_pose() const { return world_poses_[node]; }
    void set_visibility(bool on) { visible = on; }

    ReflectionLink link;
    bool visible = true;
    u32 node;
    u32 name; // IdHash32
    Vector3 bounds_min;
    Vector3 bounds_max;

private:
    const Matrix4x4* world_poses_ = nullptr;
};

} // namespace korvalin
