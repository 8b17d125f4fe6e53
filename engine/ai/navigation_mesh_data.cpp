/*
 * Decides whether a block of bytes can be read in place as a navigation mesh. The checks run from
 * the header outward: the counts, then the total size, then the polygon, vertex and tree tables,
 * because the counts locate the tables. The first failure ends the check.
 */
#include "ai/navigation_mesh_data.h"

#include <cmath>

namespace korvalin {

namespace {

// Three zero counts make a whole block: size() gives 12 for it, and the loops of the check find
// nothing to refuse.
alignas(4) const u32 empty_block[3] = {0, 0, 0};

bool finite(f32 value) {
    return std::isfinite(value);
}

const char* polygon_problem(const NavPolygon& polygon, const NavigationMeshData& data) {
    u32 used = nav_slot_count(polygon);
    if (used < 3)
        return "has a polygon of fewer than three vertices";
    for (u32 i = 0; i < used; ++i) {
        if (polygon.vertices[i] >= data.vertex_count)
            return "has a polygon vertex past the vertex table";
    }
    // Unused slots are checked too: a triangle with a neighbour in slot 3 is refused, since i >=
    // used there.
    for (u32 i = 0; i < nav_max_slots; ++i) {
        u16 neighbour = polygon.neighbours[i];
        if (neighbour != nav_none && (neighbour >= data.polygon_count || i >= used))
            return "has a neighbour past the polygon table or across no edge";
    }
    return nullptr;
}

} // namespace

const u8* empty_navigation_mesh_data() {
    return reinterpret_cast<const u8*>(empty_block);
}

const char* navigation_mesh_data_problem(const u8* block, u64 size) {
    if (!block || size < 12)
        return "is shorter than its header";
    const auto& data = *reinterpret_cast<const NavigationMeshData*>(block);
    // A count of 65535 passes: its indices run from 0 to 65534, which leaves 0xFFFF free for
    // nav_none.
    if (data.polygon_count > nav_none || data.vertex_count > nav_none)
        return "has more polygons or vertices than 16-bit indices reach";
    if (data.size() > size)
        return "has tables past its end";
    for (u32 p = 0; p < data.polygon_count; ++p) {
        if (const char* problem = polygon_problem(data.polygons()[p], data))
            return problem;
    }
    for (u32 v = 0; v < data.vertex_count; ++v) {
        const Vector3& vertex = data.vertices()[v];
        if (!finite(vertex.x) || !finite(vertex.y) || !finite(vertex.z))
            return "has a vertex that is not finite";
    }
    for (u32 i = 0; i < data.node_count; ++i) {
        const NavTreeNode& node = data.nodes()[i];
        if (!finite(node.min_x) || !finite(node.min_y) || !finite(node.max_x) ||
            !finite(node.max_y))
            return "has a tree box that is not finite";
        // Zero counts as a leaf, naming polygon 0. The skip test below rules out nav_tree_to_end
        // before it negates, because the lowest i32 has no positive counterpart.
        if (node.value >= 0 && u32(node.value) >= data.polygon_count)
            return "has a tree leaf past the polygon table";
        // A skip that does not move forward would walk forever.
        if (node.value < 0 && node.value != nav_tree_to_end &&
            (u32(-node.value) <= i || u32(-node.value) > data.node_count))
            return "has a tree skip that does not point forward within the tree";
    }
    return nullptr;
}

} // namespace korvalin
