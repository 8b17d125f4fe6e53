#include "sound/orvella_world.h"

#include "foundation/seam_trace.h"

namespace korvalin {

OrvellaWorld::OrvellaWorld(SoundSystem*, bool muted) : muted(muted) {
    seam_trace("OrvellaWorld::OrvellaWorld");
}

OrvellaWorld::~OrvellaWorld() {
    seam_trace("OrvellaWorld::~OrvellaWorld");
}

void OrvellaWorld::update(f32) {
    seam_trace("OrvellaWorld::update");
}

void OrvellaWorld::update_unit_sources() {
    seam_trace("OrvellaWorld::update_unit_sources");
}

} // namespace korvalin
