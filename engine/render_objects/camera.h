// Camera: a unit's camera, placed by a node of its unit's scene graph, with the projection
// settings the renderer draws a view with.
//
// Owned by its unit; main thread only. Scripts hold it as a light userdata whose first word is
// its script type tag. Nothing here fails: the scene graph is the caller's and outlives it.
#pragma once

#include "foundation/math/matrix.h"

namespace korvalin {

// Stands in until cameras are built: the tag, the node and the two blocks of projection settings
// (range, vertical field of view, orthographic view) that rendering a world hands to physics.
class Camera {
public:
    static constexpr u32 script_tag = 0x967D35E4;

    // world_poses is the scene graph's array of node world matrices; it outlives the camera.
    Camera(const Matrix4x4* world_poses, u32 node) : world_poses_(world_poses), node_(node) {}

    const Matrix4x4& world_pose() const { return world_poses_[node_]; }

    u32 tag = script_tag;
    f32 projection[2][4] = {};

private:
    const Matrix4x4* world_poses_;
    u32 node_;
};

} // namespace korvalin
