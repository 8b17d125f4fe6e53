// OrvellaWorld: one world's share of the sound system: its sources (global, placed, on units)
// and the events playing on them.
//
// Owned by its World; main thread only. A world made with sound disabled, or a program without
// a sound system, gets a muted one.
#pragma once

#include "foundation/math/matrix.h"
#include "sound/sound_system.h"

namespace korvalin {

class SoundScape;
class StreamSource;
class Unit;

// Stands in until sound events are built: every event operation answers as a muted world does
// (no source, no event: -1). They are virtual so that tests can stand a world with events in its
// place.
class OrvellaWorld {
public:
    OrvellaWorld(SoundSystem* sound_system, bool muted);
    virtual ~OrvellaWorld();
    OrvellaWorld(const OrvellaWorld&) = delete;
    OrvellaWorld& operator=(const OrvellaWorld&) = delete;

    // Sources: the world's own without a pose, a new one at a pose, a new one on a unit's node.
    virtual u32 global_source();
    virtual u32 make_source_at(const Matrix4x4& pose);
    virtual u32 make_unit_source(Unit* unit, u32 node);
    // The playing id of the event (IdHash32) started on the source; -1 when none starts.
    virtual u32 trigger_event(u32 event, u32 source, StreamSource* stream, i32 tag);
    virtual void stop(u32 playing_event);
    // The callback runs once when the playing event ends.
    virtual void set_finished_callback(u32 playing_event, const FinishedCallback& callback);
    virtual void set_parameter(u32 playing_event, u32 parameter, f32 value);
    virtual void set_parameter_bits(u32 playing_event, u32 parameter, u32 bits);

    // The per-frame step, with the real time step.
    void update(f32 real_dt);
    // Drops the sources of units that are gone.
    void update_unit_sources();

    bool muted;
    // The world's ambient sources; null while muted, and until sound scapes are built.
    SoundScape* scape = nullptr;
};

} // namespace korvalin
