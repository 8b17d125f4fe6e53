// SceneGraph: a unit's node hierarchy: per node a local transform (a NodeTransform), a world
// matrix, a parent link and a name, with a dirty mask of the nodes whose locals changed. The update
// kernels recompute the world matrices of dirty nodes and their descendants; write_update sends
// the changed ones to the render side's RenderSceneGraph. A unit resource holds the authored graph
// that every unit copies.
//
// Matrices are row-major with row vectors: W_child = L_child x W_parent. Node links:
//   kind 0  root as authored               W = L
//   kind 1  child of node parent           W = L x W[parent]
//   kind 2  child of node parent of the graph this one is linked under (parent_worlds)
//   kind 3  root made by detach_node       W = L
// Authored graphs list parents before children; the kernels visit nodes once in increasing
// index, so a child placed before its parent (possible after attach_node) follows its parent one
// update late, and only when its own bit is set.
//
// Owned by its unit or resource; the node arrays come from the default allocator, 16-byte
// aligned. Main thread, except the update kernels, which the scene-graph jobs run on any thread
// with one task per graph (kernel B reads the parent graph's worlds, which must be done first). A
// resource's graph is filled on the loader thread before anyone else sees it.
//
// Failure: set_node_count (and copy_from) give false, with an empty graph, for more than
// max_nodes nodes or when the arrays cannot be had; attach_node refuses a parent inside the
// node's own subtree. Nothing else checks node indices: callers pass nodes of the graph.
#pragma once

#include "foundation/math/matrix.h"
#include "foundation/math/node_poses.h"
#include "foundation/text/id_hash.h"

namespace korvalin {

class CommandBuffer;
class SceneGraph;

// A node of a graph; node -1 when it does not exist.
struct NodeRef {
    SceneGraph* graph;
    i32 node;
};

inline NodeRef make_node_ref(SceneGraph* graph, i32 node) {
    return {graph, node};
}

// Units per second and radians per second about the axis.
struct NodeVelocity {
    Vector3 linear;
    Vector3 angular;
};

// The node count, locals, world matrices, links, names, dirty mask and parent worlds are the
// NodePoses view through which lower libraries read and move nodes; the graph owns their arrays.
class SceneGraph : public NodePoses {
public:
    // Byte 127 of a node mask is the any-node flag, so bytes 0 to 126 hold the node bits.
    static constexpr u32 max_nodes = changed_mask_nodes;

    SceneGraph() = default;
    ~SceneGraph();
    SceneGraph(const SceneGraph&) = delete;
    SceneGraph& operator=(const SceneGraph&) = delete;

    // Nothing when n is the count; else every array is freed and, for n > 0, locals, worlds,
    // links and names are made anew, uninitialised (previous worlds are off). The dirty mask is
    // not touched.
    bool set_node_count(u32 n);
    // The nodes and the header words of a graph never registered with a render world; parent
    // worlds, previous worlds and the dirty mask stay this graph's own.
    bool copy_from(const SceneGraph& other);
    // Off frees the previous worlds; on starts them as a copy of the worlds.
    void keep_previous_worlds(bool on);

    // The lowest index with the name, -1 when none.
    i32 find_node(IdHash32 name) const { return find(name.id); }
    const NodePoses& poses() const { return *this; }
    NodePoseRef pose_ref(i32 node) const { return {this, node}; }
    NodeRef node_ref(IdHash32 name) { return make_node_ref(this, find_node(name)); }

    // Saves the previous worlds when kept, then kernel B.
    void update(u8* changed);
    // Kernel A: recomputes dirty nodes and their descendants; skips linked (kind 2) nodes. The
    // recomputed nodes are OR-ed into changed (when given) and the dirty mask is cleared.
    void update_world_transforms(u8* changed);
    // Kernel B: as kernel A, but linked nodes are recomputed under the parent graph every time.
    void update_world_transforms_linked(u8* changed);
    // Kernel C, after world-pose writes: from first on, a node marked in written takes its local
    // from its written world matrix, the others as in kernel A. The whole dirty mask is cleared,
    // bits below first too.
    void update_after_world_writes(i32 first, const u8* written, u8* changed);
    void apply_world_writes(i32 first, const u8* written, u8* changed) {
        update_after_world_writes(first, written, changed);
    }

    // Stores the world pose and derives the local from it (under a singular parent world the
    // local stays as it was); marks the node.
    void set_world(i32 node, const Matrix4x4& m);
    // Moves the whole graph by m (worlds, previous worlds and the locals of every non-child);
    // marks nothing.
    void transform_by(const Matrix4x4& m);
    // Hangs node under parent_node of another graph, whose world array must stay where it is
    // while linked.
    void link(i32 node, const SceneGraph& parent, i32 parent_node);
    // Every linked node becomes a root that keeps its current world pose.
    void unlink();
    // A child becomes a root (kind 3) with its pose in graph space; other kinds stay as they are.
    void detach_node(i32 node);
    // Makes node a child of parent keeping its graph-space pose. False, changing nothing, when
    // parent is the node itself or one of its descendants.
    bool attach_node(i32 node, i32 parent);
    // From the previous world to the current one over dt; zeros without previous worlds or with
    // dt 0.
    NodeVelocity node_velocity(i32 node, f32 dt) const;
    // One SceneGraphUpdate message (kind 0, payload aligned to 4) with the world matrices of the
    // nodes below the count that changed marks; nothing when there are none.
    void write_update(CommandBuffer& stream, const u8* changed) const;

    u32 type_tag = 0;
    i32 render_handle = -1;
    void* world_link = nullptr; // the render world's reflection state that registered it
    Matrix4x4* previous_worlds = nullptr;

private:
    template <bool Linked> void recompute(u8* changed);
    void finish_update(u8* changed);
    NodeTransform graph_space_pose(u32 node) const;
    void free_nodes();
};

} // namespace korvalin
