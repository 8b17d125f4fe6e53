// NodePoses: a plain view of one node hierarchy's poses: per node a world matrix, a link to its
// parent and a name. Libraries below the world (physics, sound, particles, animation) read the
// nodes they follow through it, so none of them needs the world library's SceneGraph, which
// derives from this view and fills it. A reader holds a NodePoseRef {view, node index}.
//
// Matrices are row-major with row vectors, 16-byte aligned. Node links:
//   kind 0  root as authored
//   kind 1  child of node parent
//   kind 2  child of node parent of the graph this one is linked under
//   kind 3  root made by detaching a child
//
// Ownership: the arrays belong to whoever fills the view (a SceneGraph); a reader's view must
// outlive the reader's use of it, and the arrays may be replaced while it lives, so readers keep
// the view and an index, never a matrix pointer. Threads: as the owner's (the main thread, and
// the owner's update jobs while they write). Failure: lookups of a node the view lacks give null,
// -1 or false; nothing here allocates.
#pragma once

#include "foundation/math/matrix.h"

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

    // Null for a node outside the view.
    const Matrix4x4* world(i32 node) const {
        return node >= 0 && u32(node) < node_count ? &worlds[node] : nullptr;
    }
    // The lowest index with the name, -1 when none.
    i32 find(u32 name) const;
    // Whether the node hangs under a parent, of its own graph or of the graph it is linked under.
    bool linked(i32 node) const;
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
