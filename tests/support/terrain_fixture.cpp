/*
 * Builds a complete quadtree of patch nodes in one flat vector, linked by index, and describes
 * such a vector to a new RenderTerrain by pointer and count.
 */
#include "tests/support/terrain_fixture.h"

#include "foundation/memory/memory_globals.h"

#include <algorithm>

namespace korvalin::test {

std::vector<TerrainPatchNode> full_patch_tree(u32 depth, f32 z_min, f32 z_max) {
    std::vector<TerrainPatchNode> nodes;
    auto build = [&](auto& self, u32 level) -> u32 {
        u32 index = u32(nodes.size());
        // The leaf marker in the first child slot stays only at the deepest level; elsewhere the
        // copy below overwrites it.
        nodes.push_back({z_min, z_max, {terrain_leaf, 0, 0, 0}});
        if (level == depth)
            return index;
        u32 children[4];
        for (u32& child : children)
            child = self(self, level + 1);
        // The recursion's push_back can move the storage, so nodes[index] is looked up only after
        // all four calls. At depth 2 the root's children are 1, 6, 11 and 16.
        std::copy(children, children + 4, nodes[index].children);
        return index;
    };
    build(build, 0);
    return nodes;
}

std::unique_ptr<RenderTerrain> make_render_terrain(const std::vector<TerrainPatchNode>& nodes,
                                                   f32 half, f32 top,
                                                   const TerrainSettings& settings,
                                                   const Array<MeshDatabaseEntry*>* meshes) {
    RenderTerrainDescription d{};
    d.placement = {3, 0, 0, {-half, -half, 0.0f}, {half, half, top}};
    d.patch_nodes = nodes.data();
    d.patch_node_count = u32(nodes.size());
    d.settings = &settings;
    d.meshes = meshes;
    return std::make_unique<RenderTerrain>(d, default_allocator());
}

} // namespace korvalin::test
