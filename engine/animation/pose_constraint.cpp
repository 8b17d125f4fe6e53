/*
 * Binds constraint records to a unit and applies them to its blended pose. make_pose_constraint
 * validates a record's indexes once and picks the function; the apply functions then unpack the
 * same three words through bind without testing them again. The position constraint goes through
 * the mapping's working graph: copy the unit's graph, write the pose in, move world positions,
 * read the pose back. The aim constraint needs no working graph, as it computes world matrices
 * from the poses and writes local rotations straight into B.
 */
#include "animation/pose_constraint.h"

#include "animation/animation_state_machine.h"
#include "animation/bone_node_mapping.h"
#include "animation/pose_math.h"
#include "animation/state_machine_resource.h"
#include "foundation/math/math_values.h"
#include "foundation/math/matrix_translation.h"

#include <cstring>

namespace korvalin {

namespace {

// Copies the word out because the table is an array of bytes and promises no u32 alignment.
u32 record_word(const void* record, u32 i) {
    u32 value;
    std::memcpy(&value, static_cast<const u8*>(record) + 4 * i, 4);
    return value;
}

struct Bound {
    const void* record;
    const BoneNodeMapping* mapping;
    const AnimationStateMachine* machine;
    const f32* weights;
    Vector3 target;
};

// Requires words that passed make_pose_constraint: the weight table and target indexes are used
// here unchecked.
Bound bind(const void* const* words) {
    Bound b{words[0],
            static_cast<const BoneNodeMapping*>(words[1]),
            static_cast<const AnimationStateMachine*>(words[2]),
            nullptr,
            {}};
    b.weights = b.machine->resource->weight_tables[record_word(b.record, 1)].data();
    b.target = translation_of(b.machine->constraint_targets[record_word(b.record, 2)]);
    return b;
}

} // namespace

bool constraint_table_not_empty(const PodArray<u8>& table) {
    return table.size() >= 4 && record_word(table.data(), 0) != 0;
}

PoseConstraint make_pose_constraint(const PodArray<u8>& table, u32 index,
                                    const BoneNodeMapping* mapping,
                                    const AnimationStateMachine* machine) {
    PoseConstraint constraint{nullptr, {nullptr, mapping, machine}};
    // The load check keeps records inside the table; the rest is what this unit can bear.
    if (!mapping || !machine || !machine->resource || table.size() < 4 ||
        index >= record_word(table.data(), 0))
        return constraint;
    // Word 0 is the record count and the words after it are byte offsets from the table's start,
    // so record 2 is found through word 3.
    const u8* record = table.data() + record_word(table.data(), 1 + index);
    u32 kind = record_word(record, 0);
    u32 weights = record_word(record, 1);
    const auto& tables = machine->resource->weight_tables;
    // The apply functions index the weights by bone with no test of their own, so the table must
    // cover every bone of the mapping.
    if (weights >= tables.size() || tables[weights].size() < mapping->bone_count ||
        record_word(record, 2) >= machine->constraint_targets.size())
        return constraint;
    constraint.words[0] = record;
    if (kind == 0)
        constraint.function = apply_position_constraint;
    else if (kind == 1 && record_word(record, 3) < mapping->bone_count)
        constraint.function = apply_aim_constraint;
    return constraint;
}

void apply_position_constraint(const void* const* words, PoseView, PoseView b, f32 weight) {
    Bound bound = bind(words);
    // The words carry const pointers, but the solve needs to write the mapping's working graph.
    auto& mapping = *const_cast<BoneNodeMapping*>(bound.mapping);
    WorkingSceneGraph& working = mapping.working;
    NodePoses& graph = *mapping.graph;
    // The unit's graph may have been rebuilt since the mapping was made: only the nodes both have.
    u32 n = graph.node_count < working.node_count ? graph.node_count : working.node_count;
    working.parent_worlds = graph.parent_worlds;
    // Nodes already awaiting an update in the unit's graph stay marked, so their copied worlds are
    // recomputed as well.
    std::memcpy(working.dirty, graph.dirty, changed_mask_bytes);
    std::memset(working.written, 0, changed_mask_bytes);
    std::memcpy(working.locals, graph.locals, u64(n) * sizeof(NodeTransform));
    std::memcpy(working.worlds, graph.worlds, u64(n) * sizeof(Matrix4x4));
    std::memcpy(working.links, graph.links, u64(n) * sizeof(NodeLink));
    u32 full = working.node_count;
    // Keeps the update and the read-back within the nodes just copied. The full count is put back
    // at the end, as a later solve may meet a larger graph.
    working.node_count = n;

    write_pose_to_scene_graph(b, mapping.bone_to_node, mapping.bone_count, working.locals,
                              working.dirty);
    // Must come before the loop, which mixes the target with world positions and needs them to
    // reflect B.
    update_world_transforms(working);
    u32 bones = b.bone_count < mapping.bone_count ? b.bone_count : mapping.bone_count;
    for (u32 i = 1; i < bones; ++i) {
        u32 node = mapping.bone_to_node[i];
        f32 f = weight * bound.weights[i];
        // Written as a negation so that a NaN weight is skipped along with zero and negative ones.
        if (node == no_node || node >= n || !(f > 0.0f))
            continue;
        // Moves the translation row and leaves rotation alone: with f 0.25, x 4 and a target of 8,
        // the new x is 3 + 2 = 5.
        f32* t = working.worlds[node].m[3];
        t[0] = (1.0f - f) * t[0] + f * bound.target.x;
        t[1] = (1.0f - f) * t[1] + f * bound.target.y;
        t[2] = (1.0f - f) * t[2] + f * bound.target.z;
        // The world matrices are not updated again after this. The mark instead tells the
        // read-back to derive new locals for this node's bone and for bones on its direct
        // children, which keeps unpulled children where they were in the world.
        mark_node(working.written, node);
    }
    read_pose_from_scene_graph(working, mapping.bone_to_node, mapping.bone_count, b);
    working.node_count = full;
}

void apply_aim_constraint(const void* const* words, PoseView a, PoseView b, f32 weight) {
    Bound bound = bind(words);
    const BoneNodeMapping& mapping = *bound.mapping;
    const NodePoses& graph = *mapping.graph;
    u32 reference = mapping.bone_to_node[record_word(bound.record, 3)];
    // A reference bone without a node has no point to aim from.
    if (reference == no_node || reference >= graph.node_count)
        return;
    // Taken once, outside the loop, because pose A does not change while B is being written.
    Vector3 r = translation_of(node_world_from_pose(graph, reference, mapping.node_to_bone, a));
    u32 bones = mapping.bone_count < b.bone_count ? mapping.bone_count : b.bone_count;
    for (u32 i = 1; i < bones; ++i) {
        u32 n = mapping.bone_to_node[i];
        if (bound.weights[i] == 0.0f || n == no_node || n >= graph.node_count)
            continue;
        Matrix4x4 a_n = node_world_from_pose(graph, n, mapping.node_to_bone, a);
        // Computed afresh for each bone, so it includes turns already given to ancestors earlier
        // in the loop.
        Matrix4x4 b_n = node_world_from_pose(graph, n, mapping.node_to_bone, b);
        // The parent's frame: of this graph, of the graph linked above, or none for a root.
        NodeLink link = graph.links[n];
        Matrix4x4 b_p = Matrix4x4::identity();
        if (link.kind == node_child && link.parent < graph.node_count)
            b_p = node_world_from_pose(graph, link.parent, mapping.node_to_bone, b);
        else if (link.kind == node_linked_child && graph.parent_worlds)
            b_p = graph.parent_worlds[link.parent];

        Quaternion q1 = look_rotation(translation_of(a_n), r);
        if (q1.x == 0.0f && q1.y == 0.0f && q1.z == 0.0f && q1.w == 0.0f)
            return;
        Quaternion q2 = look_rotation(translation_of(b_n), bound.target);
        // The turn that carries the look direction in A, from bone to reference, onto the one in
        // B, from bone to target. Applying it to the bone's rotation in A keeps whatever angle the
        // bone had to its line of sight.
        Quaternion d = math::multiply(q2, quaternion_inverse(q1));
        Quaternion q_new = math::multiply(d, Quaternion::from_matrix(a_n));
        Quaternion qb = Quaternion::from_matrix(b_n);
        Quaternion blended = math::blend(qb, q_new, weight * bound.weights[i]);
        // Poses store local rotations, so the parent's world rotation is taken off on the left.
        b.rotations[i] = math::multiply(quaternion_inverse(Quaternion::from_matrix(b_p)), blended);
    }
}

} // namespace korvalin
