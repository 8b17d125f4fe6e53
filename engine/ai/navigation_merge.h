// Merging placed navigation meshes into one block: every vertex carried into the world frame by
// its mesh's pose, polygons and vertices renumbered into one index space, open edges of different
// source meshes that coincide within a tolerance welded into neighbour links, and a new box tree
// (navigation_tree.h) built over all polygons. The World keeps merged blocks and their meshes
// (World::create_merged_navigation_mesh); install_world_navigation gives it this merge.
//
// Ownership: the new block comes from the allocator given (4-byte aligned) and belongs to the
// caller; scratch data lives in the thread's scoped temporary memory, gone when the merge
// returns. Any thread, though meshes themselves are the main thread's. Failure: a merge whose
// counts would pass 65,535 polygons or vertices (16-bit indices would wrap) is refused with a
// log line, as is one that runs out of memory: both give null.
#pragma once

#include "ai/navigation_mesh_data.h"
#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"

namespace korvalin {

class Allocator;

// An edge without a neighbour: its source mesh (position in the merge list), its polygon in the
// merged block and its slot.
struct OpenEdge {
    u32 mesh;
    u32 polygon;
    u32 slot;
};

// A block of the count source blocks (each one navigation_mesh_data_problem accepts) placed by
// their poses. Edges weld when both vertices lie within tolerance of the other edge's, in either
// order for an edge nearly parallel to y; edges of one source mesh never weld, and a tolerance of
// 0 or less welds nothing. Obstruction is not carried over.
u8* merge_navigation_mesh_data(Allocator& allocator, u32 count, const u8* const* blocks,
                               const Matrix4x4* poses, f32 tolerance);

// Writes the neighbour slots of the open edges that weld (both polygons name each other); a
// later copy of an edge already welded welds to the first copy again and takes its slot over.
// False when scratch memory runs out (the welds so far stay).
bool link_open_edges(const Array<OpenEdge>& edges, NavPolygon* polygons, const Vector3* vertices,
                     f32 tolerance);

} // namespace korvalin
