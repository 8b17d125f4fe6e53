// SoundSystem: the interface through which the application, the worlds, the scripts, the video
// player and voice chat reach the process's one sound system (OrvellaSoundSystem is its only
// implementation). A sound space, a source and a playing event are named by u32 indices or ids;
// buses, events, environments and parameters by the IdHash32 of their names.
//
// Owned by the application, which deletes it through this interface on the allocator it was made
// from. Main thread only. A program without a sound master has no sound system, and every caller
// tests for null.
#pragma once

#include "foundation/math/vector3.h"
#include "foundation/types.h"

namespace korvalin {

class SoundOutput;
class StreamSource;
struct SpeakerLayout;

// A pose of the sound system: position, forward and up.
struct SoundPose {
    Vector3 position;
    Vector3 forward;
    Vector3 up;
};

// Called once when a playing event finishes, with the context stored beside it.
struct FinishedCallback {
    void (*function)(void* context, u32 playing_event) = nullptr;
    alignas(8) u8 context[56] = {};
};

class SoundSystem {
public:
    SoundSystem() = default;
    virtual ~SoundSystem() = default;
    SoundSystem(const SoundSystem&) = delete;
    SoundSystem& operator=(const SoundSystem&) = delete;

    // One frame's step with the real (unscaled) frame time, or, for a system whose device is
    // paced by the frames, with the frame's nominal length; the device then mixes that much.
    virtual void update(f32 dt) = 0;
    // Whether the device keeps no clock of its own (a WAV file) and plays only as far as the
    // updates move it on.
    virtual bool paced_by_frames() = 0;
    // Rebuilds the index of sounds when banks were loaded or unloaded since the last call.
    virtual void refresh_banks() = 0;

    // -1 when all spaces (or sources) are in use, or for a space that is not; operations given
    // an index that is not in use do nothing.
    virtual u32 create_sound_space() = 0;
    virtual void destroy_sound_space(u32 space) = 0;
    virtual void stop_all(u32 space) = 0;
    virtual void pause_all(u32 space, f32 fade_seconds) = 0;
    virtual void resume_all(u32 space, f32 fade_seconds) = 0;
    virtual void set_listener_pose(u32 space, u32 listener, const SoundPose& pose) = 0;
    // mode 0: a 3D listener; 1: a 2D listener box.
    virtual void set_listener_mode(u32 space, u32 listener, u32 mode) = 0;
    virtual void set_listener_size(u32 space, u32 listener, const Vector3& half_extents) = 0;
    virtual void set_listener_mask(u32 space, u32 mask) = 0;

    virtual bool has_environment(u32 environment) = 0;
    virtual void set_environment(u32 space, u32 environment) = 0;
    virtual void blend_environments(u32 space, u32 count, const u32* environments,
                                    const f32* weights) = 0;

    virtual u32 create_source(u32 space) = 0;
    virtual void destroy_source(u32 source) = 0;
    virtual void stop_source_bound(u32 source) = 0;
    virtual void set_source_pose(u32 source, const SoundPose& pose) = 0;
    virtual void clear_source_pose(u32 source) = 0;
    virtual bool is_source_active(u32 source) = 0;

    // A playing-event id, or -1 when nothing started; a stream passed in belongs to the call.
    virtual u32 trigger_event(u32 event, u32 source, StreamSource* stream, i32 tag) = 0;
    virtual bool has_event(u32 event) = 0;
    virtual bool is_playing(u32 playing_event) = 0;
    virtual void stop(u32 playing_event) = 0;
    virtual void set_finished_callback(u32 space, u32 playing_event,
                                       const FinishedCallback& callback) = 0;
    virtual void pause(u32 playing_event, f32 fade_seconds) = 0;
    virtual void resume(u32 playing_event, f32 fade_seconds) = 0;

    virtual void set_bus_volume(u32 bus, f32 db) = 0;
    // -1 for a bus the project lacks.
    virtual f32 bus_volume(u32 bus) = 0;
    virtual void set_bus_pitch(u32 bus, f32 cents) = 0;
    virtual void set_bus_reverb_volume(u32 bus, f32 db) = 0;
    virtual void set_bus_speaker_volume(u32 bus, u32 speaker, f32 db) = 0;

    virtual void set_parameter_bits(u32 playing_event, u32 parameter, u32 raw_value) = 0;
    virtual void set_parameter(u32 playing_event, u32 parameter, f32 value) = 0;

    // Null while no audio device could be opened.
    virtual SoundOutput* output() = 0;
    // The speakers of the output; null without one.
    virtual const SpeakerLayout* speaker_layout() = 0;
    // Rebuilds the output in the next update, whatever its state.
    virtual void request_device_reset() = 0;
    // An "orvella_bank" is about to be unloaded: nothing may go on reading its data.
    virtual void forget_bank(const void* bank_data) = 0;
};

} // namespace korvalin
