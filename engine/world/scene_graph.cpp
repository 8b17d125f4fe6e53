/*
 * Keeps a unit's node hierarchy consistent in both directions: locals are carried down into world
 * matrices, and written world matrices are turned back into locals. Edits such as set_world mark
 * bits in the dirty mask; the next update kernel walks the nodes by index, spreads those bits to
 * children, recomputes their worlds, ORs the bits into the caller's changed mask and clears its
 * own. write_update then sends the worlds named by such a mask to the render side. Functions that
 * change a node's parent rewrite its local so that its pose holds.
 */
#include "world/scene_graph.h"

#include "foundation/math/math_values.h"
#include "foundation/math/matrix_translation.h"
#include "foundation/memory/memory_globals.h"
#include "renderer/core/command_buffer.h"
#include "renderer/twins/render_scene_graph.h"

#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

template <class T> T* allocate_nodes(u32 n) {
    return static_cast<T*>(default_allocator().allocate(u64(n) * sizeof(T), 16).pointer);
}

template <class T> void free_array(T*& array) {
    if (array)
        default_allocator().deallocate(array);
    array = nullptr;
}

using f32x4 = f32 __attribute__((vector_size(16)));

f32x4 row4(const Matrix4x4& m, int r) {
    f32x4 v;
    std::memcpy(&v, m.m[r], sizeof v);
    return v;
}

// to_matrix4x4(local) x p without building the local matrix: each row is three (rows 0-2) or four
// (row 3) multiply-adds of p's rows, four lanes at a time.
Matrix4x4 local_times(const NodeTransform& local, const Matrix4x4& p) {
    f32x4 p0 = row4(p, 0), p1 = row4(p, 1), p2 = row4(p, 2), p3 = row4(p, 3);
    const f32 s[3] = {local.scale.x, local.scale.y, local.scale.z};
    Matrix4x4 r;
    for (int i = 0; i < 3; ++i) {
        const f32* axis = local.rotation[i];
        // Scale multiplies the whole rotation row, so it acts before the rotation under the
        // row-vector convention.
        f32x4 row = (axis[0] * s[i]) * p0 + (axis[1] * s[i]) * p1 + (axis[2] * s[i]) * p2;
        std::memcpy(r.m[i], &row, sizeof row);
    }
    // p3 enters with weight 1 because the local's last row is a position with w = 1.
    f32x4 row = local.position.x * p0 + local.position.y * p1 + local.position.z * p2 + p3;
    std::memcpy(r.m[3], &row, sizeof row);
    return r;
}

// Expands along row pairs: s0 to s5 are the 2x2 minors of rows 0 and 1, c0 to c5 those of rows 2
// and 3.
f32 determinant(const Matrix4x4& a) {
    const auto& m = a.m;
    f32 s0 = m[0][0] * m[1][1] - m[1][0] * m[0][1];
    f32 s1 = m[0][0] * m[1][2] - m[1][0] * m[0][2];
    f32 s2 = m[0][0] * m[1][3] - m[1][0] * m[0][3];
    f32 s3 = m[0][1] * m[1][2] - m[1][1] * m[0][2];
    f32 s4 = m[0][1] * m[1][3] - m[1][1] * m[0][3];
    f32 s5 = m[0][2] * m[1][3] - m[1][2] * m[0][3];
    f32 c5 = m[2][2] * m[3][3] - m[3][2] * m[2][3];
    f32 c4 = m[2][1] * m[3][3] - m[3][1] * m[2][3];
    f32 c3 = m[2][1] * m[3][2] - m[3][1] * m[2][2];
    f32 c2 = m[2][0] * m[3][3] - m[3][0] * m[2][3];
    f32 c1 = m[2][0] * m[3][2] - m[3][0] * m[2][2];
    f32 c0 = m[2][0] * m[3][1] - m[3][0] * m[2][1];
    return s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
}

void or_mask(u8* into, const u8* from) {
    for (u32 i = 0; i < changed_mask_bytes; i += 4) {
        u32 a, b;
        std::memcpy(&a, into + i, 4);
        std::memcpy(&b, from + i, 4);
        a |= b;
        std::memcpy(into + i, &a, 4);
    }
}

} // namespace

SceneGraph::~SceneGraph() {
    free_nodes();
}

void SceneGraph::free_nodes() {
    free_array(locals);
    free_array(worlds);
    free_array(previous_worlds);
    free_array(links);
    free_array(names);
    node_count = 0;
}

bool SceneGraph::set_node_count(u32 n) {
    if (n == node_count)
        return true;
    // The old arrays go before the limit is tested, so a refused count leaves an empty graph, not
    // the former one.
    free_nodes();
    if (n == 0)
        return true;
    if (n > max_nodes)
        return false;
    locals = allocate_nodes<NodeTransform>(n);
    worlds = allocate_nodes<Matrix4x4>(n);
    links = allocate_nodes<NodeLink>(n);
    names = allocate_nodes<u32>(n);
    // node_count is still 0 here and is set only once all four arrays exist, so a partial
    // allocation never shows as nodes.
    if (!locals || !worlds || !links || !names) {
        free_nodes();
        return false;
    }
    node_count = n;
    return true;
}

bool SceneGraph::copy_from(const SceneGraph& other) {
    type_tag = other.type_tag;
    render_handle = other.render_handle;
    world_link = other.world_link;
    if (!set_node_count(other.node_count))
        return false;
    if (node_count == 0)
        return true;
    std::memcpy(locals, other.locals, u64(node_count) * sizeof(NodeTransform));
    std::memcpy(worlds, other.worlds, u64(node_count) * sizeof(Matrix4x4));
    std::memcpy(links, other.links, u64(node_count) * sizeof(NodeLink));
    std::memcpy(names, other.names, u64(node_count) * sizeof(u32));
    return true;
}

void SceneGraph::keep_previous_worlds(bool on) {
    free_array(previous_worlds);
    if (!on || node_count == 0)
        return;
    // If this allocation fails the pointer stays null, and node_velocity then answers zeros.
    previous_worlds = allocate_nodes<Matrix4x4>(node_count);
    if (previous_worlds)
        std::memcpy(previous_worlds, worlds, u64(node_count) * sizeof(Matrix4x4));
}

void SceneGraph::update(u8* changed) {
    // The copy must come before the kernel overwrites worlds, or node_velocity would compare the
    // new pose with itself.
    if (previous_worlds)
        std::memcpy(previous_worlds, worlds, u64(node_count) * sizeof(Matrix4x4));
    update_world_transforms_linked(changed);
}

void SceneGraph::finish_update(u8* changed) {
    // ORs instead of copying, so a caller's mask gathers the changes of several updates until the
    // caller clears it.
    if (changed)
        or_mask(changed, dirty);
    std::memset(dirty, 0, sizeof dirty);
}

// Kernels A (Linked false) and B. A clean node costs one test of its bit and its parent's.
template <bool Linked> void SceneGraph::recompute(u8* changed) {
    // Kernel A can skip the walk when no node is dirty. Kernel B cannot: the parent graph may have
    // moved without setting any bit here.
    if (dirty[changed_mask_any_byte] || Linked) {
        for (u32 i = 0; i < node_count; ++i) {
            NodeLink link = links[i];
            if (link.kind == node_linked_child) {
                if (!Linked || !parent_worlds)
                    continue;
                // Marking the linked node makes its own children, visited later in this walk,
                // recompute too.
                mark_node(dirty, i);
                worlds[i] = local_times(locals[i], parent_worlds[link.parent]);
                continue;
            }
            bool child = link.kind == node_child;
            // In a chain 0, 1, 2 with only node 0 dirty, node 0 is recomputed, node 1 sees its
            // parent's bit and marks itself, and node 2 then sees node 1's. That is why the bit is
            // set during the walk.
            if (!node_bit(dirty, i) && !(child && node_bit(dirty, link.parent)))
                continue;
            mark_node(dirty, i);
            worlds[i] =
                child ? local_times(locals[i], worlds[link.parent]) : locals[i].to_matrix4x4();
        }
    }
    finish_update(changed);
}

void SceneGraph::update_world_transforms(u8* changed) {
    recompute<false>(changed);
}

void SceneGraph::update_world_transforms_linked(u8* changed) {
    recompute<true>(changed);
}

void SceneGraph::update_after_world_writes(i32 first, const u8* written, u8* changed) {
    for (u32 i = first < 0 ? 0 : u32(first); i < node_count; ++i) {
        NodeLink link = links[i];
        bool child = link.kind == node_child;
        if (node_bit(written, i)) {
            mark_node(dirty, i);
            // Solves W = L x P for the local: L = W x inverse(P). The parent's world must already
            // be final, which holds when it has the lower index.
            locals[i] = NodeTransform::from_matrix4x4(
                child ? math::multiply(worlds[i], Matrix4x4::inverse(worlds[link.parent]))
                      : worlds[i]);
            continue;
        }
        // An unwritten linked node keeps its world here, since its parent lies in another graph;
        // kernel B recomputes it.
        if (link.kind == node_linked_child)
            continue;
        if (!node_bit(dirty, i) && !(child && node_bit(dirty, link.parent)))
            continue;
        mark_node(dirty, i);
        worlds[i] = child ? local_times(locals[i], worlds[link.parent]) : locals[i].to_matrix4x4();
    }
    finish_update(changed);
}

void SceneGraph::set_world(i32 node, const Matrix4x4& m) {
    worlds[node] = m;
    NodeLink link = links[node];
    if (link.kind == node_child) {
        const Matrix4x4& parent = worlds[link.parent];
        // Under a singular parent no local gives this pose: the old local stays.
        if (!(std::fabs(determinant(parent)) <= 1e-5f))
            locals[node] =
                NodeTransform::from_matrix4x4(math::multiply(m, Matrix4x4::inverse(parent)));
    } else {
        locals[node] = NodeTransform::from_matrix4x4(m);
    }
    // Descendants keep their old worlds until an update kernel meets this bit.
    mark_dirty(u32(node));
}

void SceneGraph::transform_by(const Matrix4x4& m) {
    NodeTransform by = NodeTransform::from_matrix4x4(m);
    for (u32 i = 0; i < node_count; ++i) {
        worlds[i] = math::multiply(worlds[i], m);
        if (previous_worlds)
            previous_worlds[i] = math::multiply(previous_worlds[i], m);
        // A child's local is relative to a parent that moves by m as well: W x m = L x (P x m), so
        // L stays valid.
        if (links[i].kind != node_child)
            locals[i] = NodeTransform::multiply(locals[i], by);
    }
}

void SceneGraph::link(i32 node, const SceneGraph& parent, i32 parent_node) {
    // There is one parent_worlds for the whole graph, so all linked nodes hang under the same
    // parent graph; linking to another graph redirects the earlier ones too.
    parent_worlds = parent.worlds;
    links[node] = {node_linked_child, u16(parent_node)};
}

void SceneGraph::unlink() {
    parent_worlds = nullptr;
    for (u32 i = 0; i < node_count; ++i) {
        if (links[i].kind != node_linked_child)
            continue;
        links[i].kind = node_root;
        // The world is already right and only the local is rebuilt from it, so no dirty bit is
        // needed.
        locals[i] = NodeTransform::from_matrix4x4(worlds[i]);
    }
}

// The node's pose relative to the roots of its graph. The walk takes at most one step per node,
// so parent links that loop (data that lists a node under its own descendant) still end.
NodeTransform SceneGraph::graph_space_pose(u32 node) const {
    NodeTransform pose = locals[node];
    for (u32 step = 0; step < node_count && links[node].kind == node_child; ++step) {
        node = links[node].parent;
        // Each step appends the next ancestor's local on the right. The walk ends at the first
        // node that is not a plain child, so a linked node contributes its local but not the other
        // graph's world.
        pose = NodeTransform::multiply(pose, locals[node]);
    }
    return pose;
}

void SceneGraph::detach_node(i32 node) {
    if (links[node].kind != node_child)
        return;
    // The pose is taken while the node is still a child; with the kind changed first, the walk
    // would stop at once and return the old local.
    locals[node] = graph_space_pose(u32(node));
    links[node].kind = node_detached_root;
}

bool SceneGraph::attach_node(i32 node, i32 parent) {
    u32 at = u32(parent);
    // Climbs from the new parent towards its root; meeting node on the way means the link would
    // close a loop.
    for (u32 step = 0; step <= node_count; ++step) {
        if (at == u32(node))
            return false;
        if (links[at].kind != node_child)
            break;
        at = links[at].parent;
    }
    // Both poses are read before the link changes. Without rotation or scale, a node at x = 5 put
    // under a parent at x = 3 gets a local x of 2.
    NodeTransform pose = graph_space_pose(u32(node));
    NodeTransform parent_pose = graph_space_pose(u32(parent));
    links[node] = {node_child, u16(parent)};
    locals[node] = NodeTransform::relative_to(pose, parent_pose);
    return true;
}

NodeVelocity SceneGraph::node_velocity(i32 node, f32 dt) const {
    if (!previous_worlds || !(dt != 0) || std::isnan(dt))
        return {{0, 0, 0}, {0, 0, 0}};
    const Matrix4x4& now = worlds[node];
    const Matrix4x4& before = previous_worlds[node];
    NodeVelocity v;
    v.linear = math::scale(math::subtract(translation_of(now), translation_of(before)), 1 / dt);
    Quaternion q0 = Quaternion::from_matrix(before);
    Quaternion q1 = Quaternion::from_matrix(now);
    f32 n = math::dot(q0, q0);
    if (n < 1e-5f)
        n = 1;
    // The inverse of a quaternion is its conjugate over its squared length, so r below is the turn
    // from the previous pose to the current one.
    Quaternion inverse{-q0.x / n, -q0.y / n, -q0.z / n, q0.w / n};
    Quaternion r = math::multiply(q1, inverse);
    Vector3 axis{r.x, r.y, r.z};
    f32 s = math::length(axis);
    f32 angle = 0;
    if (s >= 1e-5f) {
        angle = 2 * std::atan2(s, r.w);
        axis = math::scale(axis, 1 / s);
    } else {
        axis = {0, 0, 1};
    }
    constexpr f32 pi = 3.14159265358979f;
    // Wraps the angle into -pi to pi so the shorter turn is reported: 3pi/2 has one full turn
    // taken off and becomes -pi/2.
    angle -= std::floor((angle + pi) / (2 * pi)) * (2 * pi);
    v.angular = math::scale(axis, angle / dt);
    return v;
}

void SceneGraph::write_update(CommandBuffer& stream, const u8* changed) const {
    u32 count = 0;
    for (u32 i = 0; i < node_count; ++i)
        count += node_bit(changed, i);
    if (count == 0)
        return;
    // The space is reserved for exactly count records, so the loop below must select nodes by the
    // same test as the count above.
    u32 size = sizeof(SceneGraphUpdate) + scene_graph_update_record_size * count;
    u8* payload = stream.reserve_record(0, size, 4);
    SceneGraphUpdate head{render_object_type_ids[render_type_scene_graph], u32(render_handle),
                          count, sizeof(SceneGraphUpdate)};
    std::memcpy(payload, &head, sizeof head);
    u8* record = payload + sizeof head;
    for (u32 i = 0; i < node_count; ++i) {
        if (!node_bit(changed, i))
            continue;
        const SceneGraphUpdateRecord update{worlds[i], u16(i), 0};
        std::memcpy(record, &update, sizeof update);
        record += sizeof update;
    }
}

} // namespace korvalin
