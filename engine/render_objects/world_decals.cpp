#include "render_objects/world_decals.h"

#include "foundation/seam_trace.h"

namespace korvalin {

WorldDecals::WorldDecals(World*, u64, ResourceManager*) {
    seam_trace("WorldDecals::WorldDecals");
}

WorldDecals::~WorldDecals() {
    seam_trace("WorldDecals::~WorldDecals");
}

void WorldDecals::remove_unit(Unit*) {
    seam_trace("WorldDecals::remove_unit");
}

void WorldDecals::update(f32) {
    seam_trace("WorldDecals::update");
}

} // namespace korvalin
