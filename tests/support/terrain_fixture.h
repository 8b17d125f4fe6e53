// Terrain fixtures shared by the terrain tests and benchmarks: a full patch quadtree (the height-map
// tree a terrain's render twin walks) and the description of a twin over it.
#pragma once

#include "renderer/twins/render_terrain.h"

#include <memory>
#include <vector>

namespace korvalin::test {

// A full quadtree of that depth, children numbered depth first, every node's heights z_min to
// z_max.
std::vector<TerrainPatchNode> full_patch_tree(u32 depth, f32 z_min, f32 z_max);

// A terrain twin over nodes (which must outlive it), centred on its node's origin, half wide in x
// and y and from 0 to top in z, drawn in views and shadows, with settings (which must outlive it
// too) and, when given, the mesh database entries its drawer mirrors.
std::unique_ptr<RenderTerrain> make_render_terrain(const std::vector<TerrainPatchNode>& nodes,
                                                   f32 half, f32 top,
                                                   const TerrainSettings& settings,
                                                   const Array<MeshDatabaseEntry*>* meshes = nullptr);

} // namespace korvalin::test
