// MeshObject: the render object of one unit mesh, placed by a node of its unit's scene graph.
//
// Owned by its unit; main thread only. Nothing here fails: the geometry and the scene graph are
// the caller's and outlive the object.
#pragma once

#include "foundation/math/matrix.h"
#include "renderer/mesh_data.h"
#include "renderer/state_reflection_writer.h"

namespace korvalin {

// Stands in until render objects are built: the geometry, the scene-graph node, the flags that
// say which culling sets it belongs to, its name and visibility contexts, and the link to its
// render-side twin; visibility changes are kept but not posted.
class MeshObject {
public:
    // world_poses is the scene graph's array of node world matrices; it outlives the object.
    MeshObject(const MeshData& geometry, const Matrix4x4* world_poses, u32 node)
        : geometry_(&geometry), world_poses_(world_poses), node_(node) {}

    const MeshData& geometry() const { return *geometry_; }
    u32 node() const { return node_; }
    const Matrix4x4& world_pose() const { return world_poses_[node_]; }

    // Sets (visible) or clears the mask's bits of the visibility contexts.
    void set_visibility_flags(bool visible, u8 mask) {
        visibility_flags = u8(visible ? visibility_flags | mask : visibility_flags & ~mask);
    }

    u32 flags = 0;
    u32 name = 0;               // IdHash32
    u8 visibility_flags = 0xFF; // one bit per context: 0x01 default, 0x02 shadow caster...
    ReflectionLink link;

private:
    const MeshData* geometry_;
    const Matrix4x4* world_poses_;
    u32 node_;
};

} // namespace korvalin
