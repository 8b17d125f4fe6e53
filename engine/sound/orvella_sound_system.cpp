#include "sound/orvella_sound_system.h"

#include "foundation/seam_trace.h"

namespace korvalin {

SoundSystem* make_orvella_sound_system(Allocator& allocator, const char*, JobDispatcher&,
                                       ResourceManager&, const OrvellaProject*) {
    seam_trace("make_orvella_sound_system");
    return sound_system_maker ? sound_system_maker(allocator) : nullptr;
}

} // namespace korvalin
