// NodePoses: the view of one node hierarchy that libraries below the world read and move nodes
// through: per node a local transform, a world matrix, a link to its parent and a name, the dirty
// mask of the nodes whose locals changed, and the world matrices of the graph it is linked under.
// The world library's SceneGraph derives from this view and owns its arrays; its update recomputes
// the world matrices of dirty nodes and their descendants. A reader holds a NodePoseRef {view,
// node index}.
//
// Matrices are row-major with row vectors, 16-byte aligned: W_child = L_child x W_parent. Node
// links:
//   kind 0  root as authored
//   kind 1  child of node parent
//   kind 2  child of node parent of the graph this one is linked under (parent_worlds)
//   kind 3  root made by detaching a child
//
// Local writes: the setters below write the node's local transform and mark it dirty (its bit and
// the any-node byte). World matrices change only at the owner's next update, which carries the
// node's new pose to its children too. A writer of many nodes at once (animation) writes locals
// directly and marks each node with mark_dirty, as the setters do.
//
// Ownership: the arrays belong to whoever fills the view (a SceneGraph); a reader's view must
// outlive the reader's use of it, and the arrays may be replaced while it lives, so readers keep
// the view and an index, never a pointer into the arrays. Threads: as the owner's (the main
// thread, and jobs that each touch only their own graph's view). Failure: lookups of a node the
// view lacks give null, -1 or false; the local accessors take a node of the view and check
// nothing. Nothing here allocates.
#pragma once

#include "foundation/math/matrix.h"
#include "foundation/math/node_mask.h"
#include "foundation/math/node_transform.h"

namespace korvalin {

enum NodeLinkKind : u16 {
    node_root = 0,
    node_child = 1,
    node_linked_child = 2,
    node_detached_root = 3,
};

struct NodeLink {
    u16 kind;
    u16 parent;
};

struct NodePoses {
    u32 node_count = 0;
    Matrix4x4* worlds = nullptr;
    NodeLink* links = nullptr;
    u32* names = nullptr; // IdHash32
    NodeTransform* locals = nullptr;
    // Of the graph this one is linked under, indexed by a kind 2 link's parent; null when none.
    const Matrix4x4* parent_worlds = nullptr;
    alignas(16) u8 dirty[changed_mask_bytes] = {};

    // Null for a node outside the view.
    const Matrix4x4* world(i32 node) const {
        return node >= 0 && u32(node) < node_count ? &worlds[node] : nullptr;
    }
    // The lowest index with the name, -1 when none.
    i32 find(u32 name) const;
    // Whether the node hangs under a parent, of its own graph or of the graph it is linked under.
    bool linked(i32 node) const;

    void mark_dirty(u32 node) { mark_node(dirty, node); }

    const NodeTransform& local(u32 node) const { return locals[node]; }
    Vector3 local_position(u32 node) const { return locals[node].position; }
    // The rotation rows as stored (unit axes).
    Matrix3x3 local_rotation(u32 node) const;
    Vector3 local_scale(u32 node) const { return locals[node].scale; }
    // The rotation rows times their scale, the position in row 3.
    Matrix4x4 local_pose(u32 node) const { return locals[node].to_matrix4x4(); }

    // Each marks the node dirty and keeps the parts of its local transform it does not name.
    void set_local(u32 node, const NodeTransform& local);
    void set_local_position(u32 node, const Vector3& position);
    void set_local_rotation(u32 node, const Matrix3x3& rotation);
    void set_local_scale(u32 node, const Vector3& scale);
    // Axis lengths become the scale, the normalised axes the rotation, row 3 the position.
    void set_local_pose(u32 node, const Matrix4x4& pose);
};

// A node of a view; the view is null, or the node outside it, for no node.
struct NodePoseRef {
    const NodePoses* poses = nullptr;
    i32 node = -1;

    const Matrix4x4* world() const { return poses ? poses->world(node) : nullptr; }
    bool linked() const { return poses && poses->linked(node); }
    bool operator==(const NodePoseRef&) const = default;
};

} // namespace korvalin
