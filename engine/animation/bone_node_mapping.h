// BoneNodeMapping: a unit's bones paired with its scene-graph nodes by name, with a working copy
// of the graph on which the position constraint solves, and the pose readers and writers that
// move poses between bones and nodes. Bone 0 of a player pose is root motion, and node 0 is the
// unit's root: the writers and readers never touch either.
//
// Owned by the unit's state machine, from its allocator (one block and the arrays named below).
// Built and destroyed on the main thread; the constraints use it inside the blender job, one job
// item per unit. Failure: make_bone_node_mapping gives null when the allocator has no memory or
// the graph has more nodes than a dirty mask can mark.
#pragma once

#include "animation/pose_buffer.h"
#include "foundation/math/node_poses.h"

namespace korvalin {

class Allocator;
struct BonesResource;

constexpr u32 no_node = 0xFFFFFFFFu;
constexpr u32 no_bone = 0xFFFFFFFFu;

// A scene graph of the animation's own: what the position constraint moves bones on.
struct WorkingSceneGraph {
    u32 node_count;
    NodeTransform* locals;
    Matrix4x4* worlds;
    NodeLink* links;
    const Matrix4x4* parent_worlds;
    alignas(16) u8 dirty[changed_mask_bytes];
    alignas(16) u8 written[changed_mask_bytes]; // nodes whose world was set directly
};

struct BoneNodeMapping {
    Allocator* allocator;
    WorkingSceneGraph working;
    u32 bone_count;
    u32* bone_to_node; // no_node for a bone the graph has no node of
    u32* node_to_bone; // no_bone for a node no bone maps to; the later of two bones of one name
    NodePoses* graph;  // the unit's
};

// Each bone maps to the first node of its name.
BoneNodeMapping* make_bone_node_mapping(Allocator& allocator, NodePoses& graph,
                                        const BonesResource& bones);
void destroy_bone_node_mapping(BoneNodeMapping* mapping);

// Recomputes the world matrix of every node not linked under another graph whose dirty bit is
// set, or whose parent's is, marking it dirty in turn (nodes in index order).
void update_world_transforms(WorkingSceneGraph& graph);

// Each mapped bone's node (not node 0) takes the bone's rotation and position with scale 1 and
// is marked dirty.
void write_pose_to_scene_graph(PoseView pose, const u32* bone_to_node, u32 bone_count,
                               NodeTransform* locals, u8* dirty);
// Each mapped bone (node not 0) whose node was written, or whose node's parent was, takes the
// node's local transform back from the world matrices (the parent's taken as scale-free).
void read_pose_from_scene_graph(const WorkingSceneGraph& graph, const u32* bone_to_node,
                                u32 bone_count, PoseView pose);
// The node's world matrix with every mapped node on its way to the root (but bone 0) taken from
// the pose instead of the graph's locals.
Matrix4x4 node_world_from_pose(const NodePoses& graph, u32 node, const u32* node_to_bone,
                               PoseView pose);
// The rotation whose +Y points from from to to and whose +Z lies nearest world up; the zero
// quaternion when the two points coincide.
Quaternion look_rotation(const Vector3& from, const Vector3& to);

} // namespace korvalin
