/*
 * Looks nodes up in a hierarchy view and edits their local transforms. Each setter stores its part
 * in locals and then marks the node dirty, leaving worlds untouched.
 */
#include "foundation/math/node_poses.h"

#include <cstring>

namespace korvalin {

i32 NodePoses::find(u32 name) const {
    for (u32 i = 0; i < node_count; ++i) {
        if (names[i] == name)
            return i32(i);
    }
    return -1;
}

bool NodePoses::linked(i32 node) const {
    // A -1 from find is rejected here, so its result can be passed straight in.
    if (node < 0 || u32(node) >= node_count)
        return false;
    return links[node].kind == node_child || links[node].kind == node_linked_child;
}

Matrix3x3 NodePoses::local_rotation(u32 node) const {
    Matrix3x3 rotation;
    std::memcpy(rotation.m, locals[node].rotation, sizeof rotation.m);
    return rotation;
}

void NodePoses::set_local(u32 node, const NodeTransform& local) {
    locals[node] = local;
    mark_dirty(node);
}

void NodePoses::set_local_position(u32 node, const Vector3& position) {
    locals[node].position = position;
    mark_dirty(node);
}

void NodePoses::set_local_rotation(u32 node, const Matrix3x3& rotation) {
    std::memcpy(locals[node].rotation, rotation.m, sizeof locals[node].rotation);
    mark_dirty(node);
}

void NodePoses::set_local_scale(u32 node, const Vector3& scale) {
    locals[node].scale = scale;
    mark_dirty(node);
}

void NodePoses::set_local_pose(u32 node, const Matrix4x4& pose) {
    // Going through set_local replaces all three parts and marks the node once; a pose with a
    // zero-length axis row stores the identity rotation.
    set_local(node, NodeTransform::from_matrix4x4(pose));
}

} // namespace korvalin
