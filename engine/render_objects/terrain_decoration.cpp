#include "render_objects/terrain_decoration.h"

#include "foundation/seam_trace.h"

namespace korvalin {

TerrainDecoration::TerrainDecoration() {
    seam_trace("TerrainDecoration::TerrainDecoration");
}

TerrainDecoration::~TerrainDecoration() {
    seam_trace("TerrainDecoration::~TerrainDecoration");
}

void TerrainDecoration::add_terrain(Terrain*) {
    seam_trace("TerrainDecoration::add_terrain");
}

void TerrainDecoration::remove_terrain(Terrain*) {
    seam_trace("TerrainDecoration::remove_terrain");
}

void TerrainDecoration::update() {
    seam_trace("TerrainDecoration::update");
}

TerrainDecoration* create_terrain_decoration(Allocator& allocator) {
    return make_object<TerrainDecoration>(allocator);
}

} // namespace korvalin
