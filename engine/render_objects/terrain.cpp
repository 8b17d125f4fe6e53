#include "render_objects/terrain.h"

#include "foundation/seam_trace.h"

namespace korvalin {

Terrain::Terrain(Allocator&, const TerrainData& terrain_template, void*)
    : terrain_template(&terrain_template), flags(terrain_template.flags) {
    seam_trace("Terrain::Terrain");
}

Terrain::~Terrain() {
    seam_trace("Terrain::~Terrain");
}

} // namespace korvalin
