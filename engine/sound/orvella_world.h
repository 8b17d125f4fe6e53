// OrvellaWorld: one world's share of the sound system: its sources (global, placed, on units)
// and the events playing on them.
//
// Owned by its World; main thread only. A world made with sound disabled, or a program without
// a sound system, gets a muted one.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class SoundScape;
class SoundSystem;

// Stands in until sound events are built: no source, no event.
class OrvellaWorld {
public:
    OrvellaWorld(SoundSystem* sound_system, bool muted);
    ~OrvellaWorld();
    OrvellaWorld(const OrvellaWorld&) = delete;
    OrvellaWorld& operator=(const OrvellaWorld&) = delete;

    // The per-frame step, with the real time step.
    void update(f32 real_dt);
    // Drops the sources of units that are gone.
    void update_unit_sources();

    bool muted;
    // The world's ambient sources; null while muted, and until sound scapes are built.
    SoundScape* scape = nullptr;
};

} // namespace korvalin
