#include "sound/sound_world.h"

#include "foundation/seam_trace.h"

namespace korvalin {

SoundWorld::SoundWorld(JobDispatcher&) {
    seam_trace("SoundWorld::SoundWorld");
}

SoundWorld::~SoundWorld() {
    seam_trace("SoundWorld::~SoundWorld");
}

} // namespace korvalin
