// The operations through which code above the world library moves a unit's nodes: each keeps the
// graph's dirty marks and the world's awake list in step with the poses it writes.
#include "world/unit.h"

#include <algorithm>
#include <cstring>

#include "world/world.h"

namespace korvalin {

void Unit::place_root(const Vector3& position, const Quaternion& rotation, u32 wake_frames) {
    NodeTransform& local = scene_graph.locals[0];
    local.position = position;
    Matrix3x3 axes = Matrix3x3::from_quaternion(rotation);
    std::memcpy(local.rotation, axes.m, sizeof local.rotation);
    scene_graph.mark_dirty(0);
    world->wake_unit(this, wake_frames);
}

void Unit::gather_roots() {
    for (u32 node = 1; node < scene_graph.node_count; ++node) {
        u16 kind = scene_graph.links[node].kind;
        if (kind != node_child && kind != node_linked_child)
            scene_graph.attach_node(i32(node), 0);
    }
}

void Unit::copy_pose(const NodeTransform& root, const Unit* source) {
    scene_graph.locals[0] = root;
    if (source) {
        const u32 nodes = std::min(scene_graph.node_count, source->scene_graph.node_count);
        for (u32 node = 1; node < nodes; ++node)
            scene_graph.locals[node] = source->scene_graph.locals[node];
    }
    for (u32 node = 0; node < scene_graph.node_count; ++node)
        scene_graph.mark_dirty(node);
}

} // namespace korvalin
