// NavigationMeshData: the read-only block a navigation mesh works over in place: a 12-byte header
// (polygon count P, vertex count V, tree node count N), then P NavPolygon records, V vertices
// (x, y, z in the mesh's local frame) and N NavTreeNode records, little-endian, 4-byte aligned,
// 12 + 24P + 12V + 20N bytes in all.
//
// The tree is a flattened box tree over local x and y in pre-order: a leaf's value is its
// polygon; an inner node's value is minus the index of the node after its subtree, or
// nav_tree_to_end when its subtree runs to the end of the array.
//
// The views below read a block as it lies; they own nothing and keep no state, so they are safe
// on any thread. Compiled blocks are outside input: navigation_mesh_data_problem checks one
// before anything indexes through it, and a block it refuses must not be viewed.
#pragma once

#include "foundation/math/vector3.h"

namespace korvalin {

inline constexpr u16 nav_none = 0xFFFF;
inline constexpr u32 nav_max_slots = 6;
inline constexpr i32 nav_tree_to_end = i32(0x80000000u);

struct NavPolygon {
    u16 vertices[nav_max_slots];   // used slots first; the first nav_none ends them
    u16 neighbours[nav_max_slots]; // the polygon across edge i, or nav_none
};
static_assert(sizeof(NavPolygon) == 24);

struct NavTreeNode {
    f32 min_x, min_y, max_x, max_y;
    i32 value;
};
static_assert(sizeof(NavTreeNode) == 20);
static_assert(sizeof(Vector3) == 12);

struct NavigationMeshData {
    u32 polygon_count;
    u32 vertex_count;
    u32 node_count;

    const NavPolygon* polygons() const {
        return reinterpret_cast<const NavPolygon*>(reinterpret_cast<const u8*>(this) + 12);
    }
    const Vector3* vertices() const {
        return reinterpret_cast<const Vector3*>(polygons() + polygon_count);
    }
    const NavTreeNode* nodes() const {
        return reinterpret_cast<const NavTreeNode*>(vertices() + vertex_count);
    }
    // The bytes the header says the block takes.
    u64 size() const {
        return 12 + 24 * u64(polygon_count) + 12 * u64(vertex_count) + 20 * u64(node_count);
    }
};

// The used vertex slots of a polygon (the slots before the first nav_none).
inline u32 nav_slot_count(const NavPolygon& polygon) {
    u32 n = 0;
    while (n < nav_max_slots && polygon.vertices[n] != nav_none)
        ++n;
    return n;
}

// The slot after slot i around the polygon: slot 0 after the last used one.
inline u32 nav_next_slot(const NavPolygon& polygon, u32 i) {
    return i + 1 < nav_max_slots && polygon.vertices[i + 1] != nav_none ? i + 1 : 0;
}

// The block of no polygons, vertices or nodes.
const u8* empty_navigation_mesh_data();

// Null when the size bytes at block (4-byte aligned) hold a block every query may index through:
// the tables fit, counts stay within 16-bit indices, every polygon uses at least three vertex
// slots with vertices below V, neighbours are below P or nav_none (nav_none across unused slots),
// leaves name polygons below P, skip indices point forward and stay within N, and every float is
// finite. Otherwise a sentence that says what is wrong (static text).
const char* navigation_mesh_data_problem(const u8* block, u64 size);

} // namespace korvalin
