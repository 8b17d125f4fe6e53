// The records of the sound system's fixed pools, with the values an empty record holds: sound
// spaces with their listener, sources, playing events, voice records (also the request handed
// down while a node is resolved), pending actions, fades and parameter entries.
//
// Plain data, owned by the OrvellaSoundSystem that embeds the pools; main thread only. Indices
// into the pools are u32, no_index for none.
#pragma once

#include "foundation/math/matrix.h"
#include "foundation/math/vector3.h"
#include "foundation/types.h"
#include "sound/listener.h"
#include "sound/orvella_project.h"
#include "sound/parameters.h"
#include "sound/sound_system.h"
#include "sound/sound_voice.h"

namespace korvalin {

class SoundVoice;
class StreamSource;

struct SoundSpace {
    Listener listener;
    u32 listener_mask = 0; // stored, not read
    u32 next_free = no_index;
    u8 in_use = 0; // so that destroying a space twice cannot corrupt the free list
};

struct SoundSource {
    u32 in_use = 0;
    u32 space = no_index;
    u8 has_pose = 0;
    Matrix4x4 pose = Matrix4x4::identity();
    u32 last_active_frame = 0; // the frame counter when something last played on it
    u32 next_free = no_index;
};

struct PlayingEvent {
    u32 id = 0; // 0: the slot is free
    const EventRecord* event = nullptr;
    u32 source = no_index;
    // On the system clock in f64: instances a frame apart stay apart however long it has run.
    f64 start_time = 0.0;
    u32 voice_count = 0;
    u32 action_count = 0;
    u32 parameter_head = no_index;
    u32 parameter_frame = 0; // frame counter at the last change of one of its parameters
    FinishedCallback callback;
    u32 callback_owner = no_index; // the sound space that set the callback
};

struct VoiceRecord {
    SoundVoice* voice = nullptr; // null for a silent voice
    const u32* top_node = nullptr;
    u32 source = no_index;
    u32 playing_event = 0;
    StreamSource* stream = nullptr;
    const void* bank = nullptr; // the bank whose data the voice reads; null for a passed stream
    u8 start_pending = 0;
    u8 follow_source = 0;
    u8 stop_with_source = 0;
    Matrix4x4 pose = Matrix4x4::identity();
    u32 bus = 0;
    u32 bindings = no_index;
    u32 parameter_frame = 0;
    f32 fade_in_time = 0.0f;
    u32 sustain_id = no_index;
    f32 sustain_threshold = 0.0f;
    u32 event_name = 0;
    f32 remaining = 0.0f; // seconds left of a silent voice
    u8 paused = 0;
    f64 pause_time = f64(largest_float); // when a pause takes hold; the largest float: none
    f64 fade_start = 0.0;
    f32 fade_duration = 0.0f;
    f32 fade_direction = 0.0f; // -1 pausing, +1 resuming, 0 done
};

enum class ActionRecordKind : u32 {
    switch_evaluation = 0,
    delayed_action = 1,
    sustain = 2,
    free = 3
};

struct SustainState {
    u32 state; // 0 start, 1 looping, 2 released, 3 finished
    u32 sustain_id;
};

struct ActionRecord {
    u32 kind = u32(ActionRecordKind::free);
    VoiceRecord request;
    i32 tag = -1;
    union {
        f64 fire_time; // delayed actions
        SustainState sustain;
    } timing = {0.0};
    const void* target = nullptr; // the switch or sustain node, or the event action
    SoundFade* fade = nullptr;    // a sustain's shared fade
};

} // namespace korvalin
