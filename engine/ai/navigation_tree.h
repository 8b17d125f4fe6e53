// The box tree of a navigation block: built bottom up over the polygons' x-y boxes, always
// joining the pair of free nodes whose joined box has the smallest area, then flattened into the
// pre-order NavTreeNode array that queries walk without a stack (navigation_mesh_data.h).
//
// Both the engine's merge and the data writer build their trees here, so a block written offline
// and one merged at run time share one layout.
//
// The nodes of a build live in the scratch allocator given, which the caller releases (scoped
// temporary memory). Any thread, one build per scratch allocator. Failure: a build or a flatten
// that runs out of memory reports it (null, false) and leaves nothing the caller must free beyond
// its scratch memory.
#pragma once

#include "ai/navigation_mesh_data.h"
#include "foundation/containers/array.h"

namespace korvalin {

class Allocator;

struct PolygonTreeNode {
    PolygonTreeNode* first;  // null for a leaf
    PolygonTreeNode* second; // null for a leaf
    PolygonTreeNode* parent; // null for the root, and while the node is free
    f32 min_x, min_y, max_x, max_y;
    i32 polygon; // -1 for an inner node
    u32 leaves;  // polygons below the node
};

// The root of the tree over count polygons (their used vertex slots index vertices); null for no
// polygons or when scratch runs out. A free node's partner is the free node whose joined box has
// the smallest area, the earliest made on a tie.
PolygonTreeNode* build_polygon_tree(Allocator& scratch, const NavPolygon* polygons, u32 count,
                                    const Vector3* vertices);

// Appends the tree in pre-order: a leaf holds its polygon; an inner node minus the index of the
// node after its subtree, or nav_tree_to_end when that subtree runs to the end of the array.
// Returns the index of the root's node; false through ok when out cannot grow.
u32 flatten_polygon_tree(const PolygonTreeNode* root, PodArray<NavTreeNode>& out, bool& ok);

} // namespace korvalin
