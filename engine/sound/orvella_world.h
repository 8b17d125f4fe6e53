// OrvellaWorld: one world's handle into the sound system. It owns a sound space of the system
// (with its listener), a global source for events without a position, the sources it makes at
// poses and on unit nodes, and the world's SoundScape. Scripts, flow nodes, the video player and
// voice chat trigger events through it.
//
// A muted world (made with sound disabled, without a sound system, when all sound spaces are in
// use, or muted when the system is replaced) answers every call at once: no source and no event
// (-1), has_event true, is_playing false, and nothing else happens.
//
// Sources made at a pose or on a unit node live while something plays on them: update collects
// them in the first frame after their last sound ended. Unit sources follow their node's world
// matrix each update; when their unit is destroyed they stop following, the sounds played with
// stop-with-source end and the others finish where the unit was. Units reach the sound library
// through the SoundOwnerSink its World installs (set_owner_sink); without one no unit source is
// made.
//
// Ownership: owned by its World; the system is the application's and must outlive the world
// unless mute is called first. A stream passed to trigger_event belongs to the call. Main thread
// only.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/threads/mutex.h"
#include "sound/sound_system.h"
#include "sound/sound_world.h"

namespace korvalin {

class SoundScape;
class StreamSource;

struct UnitSource {
    u32 source;
    u8 unit_linked; // its pose follows a unit node
    u64 owner; // the World's word for the unit, for unit sources
    NodePoseRef node;
    u8 kept; // not collected when idle
};

class OrvellaWorld {
public:
    OrvellaWorld(SoundSystem* system, bool disable);
    virtual ~OrvellaWorld();
    OrvellaWorld(const OrvellaWorld&) = delete;
    OrvellaWorld& operator=(const OrvellaWorld&) = delete;

    // The playing id of the event (IdHash32) started on the source; -1 when none starts.
    virtual u32 trigger_event(u32 event, u32 source, StreamSource* stream, i32 tag);
    bool has_event(u32 event);
    bool is_playing(u32 playing_event);
    virtual void stop(u32 playing_event);
    // The callback runs once when the playing event ends.
    virtual void set_finished_callback(u32 playing_event, const FinishedCallback& callback);
    void stop_all();
    void pause_all(f32 fade_seconds);
    void resume_all(f32 fade_seconds);
    void set_listener(u32 listener, const Matrix4x4& pose);
    void set_listener_mode(u32 listener, u32 mode);
    void set_listener_size(u32 listener, const Vector3& half_extents);
    void set_listeners(u32 mask);
    void set_environment(u32 environment);
    void blend_environments(u32 count, const u32* environments, const f32* weights);
    virtual void set_parameter(u32 playing_event, u32 parameter, f32 value);
    virtual void set_parameter_bits(u32 playing_event, u32 parameter, u32 bits);

    // Sources: the world's own without a pose, a new one at a pose, one on a unit's node (the
    // same node of the same unit shares one), and a kept one that only remove_sources_of ends.
    // -1 when muted, when the system has no source left, or for a unit (by its script reference)
    // that is gone or a node its graph lacks.
    virtual u32 global_source();
    virtual u32 make_source_at(const Matrix4x4& pose);
    virtual u32 make_unit_source(u32 unit_reference, u32 node);
    u32 make_kept_source();
    void remove_sources_of(u32 source);
    // For the scape, which exists only while not muted.
    void set_source_pose(u32 source, const Matrix4x4& pose);
    void clear_source_pose(u32 source);

    // Once per frame with the world's time step, which the scape's waits count: collects idle
    // sources, drops lost units, moves unit sources with their nodes and updates the scape.
    void update(f32 dt);
    // Unit sources whose unit is gone stop following it and end their stop-with-source sounds.
    void update_unit_sources();
    // The system is about to go: the world gives its space back and is muted from now on.
    void mute();
    void set_owner_sink(const SoundOwnerSink* sink) { owner_sink = sink; }

    SoundSystem* system;
    bool muted;
    ProxyAllocator allocator;
    Mutex lock;
    // The world's ambient sources; null while muted.
    SoundScape* scape = nullptr;
    u32 sound_space = 0xFFFFFFFFu;
    u32 global = 0xFFFFFFFFu;
    Array<UnitSource> unit_sources;
    const SoundOwnerSink* owner_sink = nullptr;
};

} // namespace korvalin
