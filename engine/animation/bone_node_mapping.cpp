/*
 * Ties a skeleton's bones to the nodes of a unit's scene graph and carries poses both ways between
 * them. A mapping holds the two index tables and a working copy of the graph's arrays. A pose
 * going out is written as node locals that mark their nodes dirty, and update_world_transforms
 * must run afterwards to bring the worlds up to date. A pose coming back is derived from worlds
 * whose nodes carry the written bit. Both directions leave node 0 alone.
 */
#include "animation/bone_node_mapping.h"

#include "animation/bones_resource.h"
#include "animation/pose_math.h"
#include "foundation/math/math_values.h"
#include "foundation/math/matrix_translation.h"
#include "foundation/memory/allocator.h"

#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

// A count of 0 still asks for one element, so a null result can be read as a failed allocation.
template <class T> T* allocate_array(Allocator& allocator, u32 count) {
    return static_cast<T*>(allocator.allocate(u64(count ? count : 1) * sizeof(T), 16).pointer);
}

Vector3 normalized_or_zero(Vector3 v) {
    f32 length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    // Written as a negated test so that a NaN length also gives zero.
    if (!(length >= 1e-4f))
        return {0.0f, 0.0f, 0.0f};
    return {v.x / length, v.y / length, v.z / length};
}

} // namespace

BoneNodeMapping* make_bone_node_mapping(Allocator& allocator, NodePoses& graph,
                                        const BonesResource& bones) {
    u32 n = graph.node_count;
    if (n > changed_mask_nodes)
        return nullptr;
    auto* mapping = static_cast<BoneNodeMapping*>(
        allocator.allocate(sizeof(BoneNodeMapping), alignof(BoneNodeMapping)).pointer);
    if (!mapping)
        return nullptr;
    std::memset(static_cast<void*>(mapping), 0, sizeof *mapping);
    mapping->allocator = &allocator;
    mapping->graph = &graph;
    mapping->bone_count = bones.bone_count;
    mapping->working.node_count = n;
    mapping->working.locals = allocate_array<NodeTransform>(allocator, n);
    mapping->working.worlds = allocate_array<Matrix4x4>(allocator, n);
    mapping->working.links = allocate_array<NodeLink>(allocator, n);
    mapping->bone_to_node = allocate_array<u32>(allocator, bones.bone_count);
    mapping->node_to_bone = allocate_array<u32>(allocator, n);
    // One test covers all five arrays. After a partial failure destroy_bone_node_mapping passes
    // the null ones to deallocate too, so the allocator has to accept null.
    if (!mapping->working.locals || !mapping->working.worlds || !mapping->working.links ||
        !mapping->bone_to_node || !mapping->node_to_bone) {
        destroy_bone_node_mapping(mapping);
        return nullptr;
    }
    for (u32 node = 0; node < n; ++node)
        mapping->node_to_bone[node] = no_bone;
    for (u32 bone = 0; bone < bones.bone_count; ++bone) {
        i32 node = graph.find(bones.bone(bone));
        mapping->bone_to_node[bone] = node < 0 ? no_node : u32(node);
        // If two bones find the same node, both point to it, but the node keeps the later bone.
        if (node >= 0)
            mapping->node_to_bone[node] = bone;
    }
    return mapping;
}

void destroy_bone_node_mapping(BoneNodeMapping* mapping) {
    if (!mapping)
        return;
    // Fetched first because the mapping's own block is released through it too, last of all.
    Allocator& allocator = *mapping->allocator;
    allocator.deallocate(mapping->working.locals);
    allocator.deallocate(mapping->working.worlds);
    allocator.deallocate(mapping->working.links);
    allocator.deallocate(mapping->bone_to_node);
    allocator.deallocate(mapping->node_to_bone);
    allocator.deallocate(mapping);
}

// One forward pass, which relies on parents having lower indices than their children. Marking each
// recomputed node carries the change down: with a chain 1, 2, 3 and only 1 dirty, 2 is marked
// through 1, then 3 through 2. Dirty bits stay set afterwards, and linked children keep the world
// they have.
void update_world_transforms(WorkingSceneGraph& graph) {
    for (u32 i = 0; i < graph.node_count; ++i) {
        NodeLink link = graph.links[i];
        if (link.kind == node_linked_child)
            continue;
        bool child = link.kind == node_child && link.parent < graph.node_count;
        if (!node_bit(graph.dirty, i) && !(child && node_bit(graph.dirty, link.parent)))
            continue;
        mark_node(graph.dirty, i);
        Matrix4x4 local = graph.locals[i].to_matrix4x4();
        graph.worlds[i] = child ? math::multiply(local, graph.worlds[link.parent]) : local;
    }
}

void write_pose_to_scene_graph(PoseView pose, const u32* bone_to_node, u32 bone_count,
                               NodeTransform* locals, u8* dirty) {
    u32 count = bone_count < pose.bone_count ? bone_count : pose.bone_count;
    for (u32 i = 0; i < count; ++i) {
        u32 n = bone_to_node[i];
        if (n == no_node || n == 0)
            continue;
        locals[n] = local_from_rotation(pose.rotations[i], pose.positions[i]);
        mark_node(dirty, n);
    }
}

// Pose entries whose node is skipped keep their previous values.
void read_pose_from_scene_graph(const WorkingSceneGraph& graph, const u32* bone_to_node,
                                u32 bone_count, PoseView pose) {
    u32 count = bone_count < pose.bone_count ? bone_count : pose.bone_count;
    for (u32 i = 0; i < count; ++i) {
        u32 n = bone_to_node[i];
        if (n == no_node || n == 0)
            continue;
        NodeLink link = graph.links[n];
        bool child = link.kind == node_child && link.parent < graph.node_count;
        // A local depends on both worlds, so a written parent alone is enough to make the child's
        // local stale.
        if (!node_bit(graph.written, n) && !(child && node_bit(graph.written, link.parent)))
            continue;
        Matrix4x4 local = graph.worlds[n];
        if (child) {
            // The parent's world taken as rigid: its transposed rotation and moved origin.
            const Matrix4x4& p = graph.worlds[link.parent];
            Matrix4x4 inverse{};
            for (u32 r = 0; r < 3; ++r)
                for (u32 c = 0; c < 3; ++c)
                    inverse.m[r][c] = p.m[c][r];
            // With an unrotated parent at (1, 2, 3) this row is (-1, -2, -3), so a node at world
            // (5, 2, 3) gets local position (4, 0, 0).
            for (u32 j = 0; j < 3; ++j)
                inverse.m[3][j] =
                    -(p.m[3][0] * p.m[j][0] + p.m[3][1] * p.m[j][1] + p.m[3][2] * p.m[j][2]);
            inverse.m[3][3] = 1.0f;
            local = math::multiply(graph.worlds[n], inverse);
        }
        pose.rotations[i] = Quaternion::from_matrix(local);
        pose.positions[i] = translation_of(local);
    }
}

// Climbs from the node to its root, multiplying each local on the right, without using the graph's
// stored worlds. Bone 0, nodes without a bone and bones beyond the pose use the graph's own local.
// A node out of range gives identity.
Matrix4x4 node_world_from_pose(const NodePoses& graph, u32 node, const u32* node_to_bone,
                               PoseView pose) {
    Matrix4x4 world = Matrix4x4::identity();
    // At most one step per node: a damaged graph with a loop of parents ends, not spins.
    for (u32 step = 0, n = node; step < graph.node_count && n < graph.node_count; ++step) {
        u32 bone = node_to_bone[n];
        Matrix4x4 local =
            bone != no_bone && bone != 0 && bone < pose.bone_count
                ? local_from_rotation(pose.rotations[bone], pose.positions[bone]).to_matrix4x4()
                : graph.locals[n].to_matrix4x4();
        world = math::multiply(world, local);
        NodeLink link = graph.links[n];
        if (link.kind == node_child) {
            n = link.parent;
            continue;
        }
        // A linked child's parent index refers to parent_worlds, not to this graph, so the climb
        // ends here.
        if (link.kind == node_linked_child && graph.parent_worlds)
            world = math::multiply(world, graph.parent_worlds[link.parent]);
        break;
    }
    return world;
}

Quaternion look_rotation(const Vector3& from, const Vector3& to) {
    Vector3 dir = normalized_or_zero({to.x - from.x, to.y - from.y, to.z - from.z});
    // Points closer than 1e-4 give no direction; the all-zero quaternion returned is not a
    // rotation, so callers must check for it.
    if (dir.x == 0.0f && dir.y == 0.0f && dir.z == 0.0f)
        return {0.0f, 0.0f, 0.0f, 0.0f};
    // The z axis with its part along dir removed: dir (0.6, 0, 0.8) gives (-0.48, 0, 0.36),
    // normalized to (-0.8, 0, 0.6).
    Vector3 up = normalized_or_zero({-dir.x * dir.z, -dir.y * dir.z, 1.0f - dir.z * dir.z});
    return Quaternion::look_rotation(dir, up);
}

} // namespace korvalin
