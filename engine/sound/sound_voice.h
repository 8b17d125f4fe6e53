// SoundVoice: one source voice of the audio layer and what it sends each frame: its frequency
// ratio, its output matrix over the speakers (flat, panned, or a blend by its 3D amount), a
// distance filter and its reverb send. The sound system's project voices and the sound worlds'
// voices both use it; the owner sets the fields below (bus levels, parameters, pose, fades) and
// calls update_output once per frame.
//
// Ownership: a SoundOutput makes and destroys voices (create_memory_voice, create_stream_voice,
// destroy_voice) from its allocator; the audio a voice plays (a bank's record, stream buffers)
// must outlive it. While the output is lost, destroy makes no call to the audio layer (its
// engine is gone or going) and only the memory is freed.
//
// Main thread only; the audio layer mixes on its own thread behind the calls. The layer's
// per-frame results are not tested: a voice whose matrix the layer refuses is silent.
#pragma once

#include "foundation/math/matrix.h"
#include "foundation/math/vector3.h"
#include "foundation/types.h"
#include "platform/xaudio2/xaudio2.h"
#include "sound/listener.h"
#include "sound/orvella_bank.h"
#include "sound/orvella_project.h"
#include "sound/speaker_layout.h"

namespace korvalin {

class SoundOutput;

// Levels 0 .. 1; the largest float in a remaining time means "not running".
struct SoundFade {
    f32 fade_in = 1.0f;
    f32 fade_in_remaining = largest_float;
    f32 fade_out = 0.0f;
    f32 fade_out_remaining = largest_float;
    f32 fade_out_delay = largest_float;
};

// Moves a running fade-in, then (after its delay) a running fade-out, on by dt seconds; each
// ends at exactly 1.
void advance_fade(SoundFade& fade, f32 dt);
// A quarter-circle fade-in minus a linear fade-out, clamped to [0, 1].
f32 fade_level(const SoundFade& fade);

// A gain for a voice at distance from its listener with the voice's range; relative is the
// voice's position in listener space. context holds what the function needs.
using AttenuationFunction = f32 (*)(const void* context, f32 distance, f32 range,
                                    const Vector3& relative);

// The context of distance_curve_attenuation: a project's distance curve.
struct DistanceCurveContext {
    const CurveKey* keys;
    u32 key_count;
};

// 0 beyond the range, else the curve at distance / range.
f32 distance_curve_attenuation(const void* context, f32 distance, f32 range,
                               const Vector3& relative);

class SoundVoice {
public:
    // Values a new voice starts with; create_memory or create_stream makes its source voice.
    SoundVoice(SoundOutput& output, u32 length);
    SoundVoice(const SoundVoice&) = delete;
    SoundVoice& operator=(const SoundVoice&) = delete;

    // The whole record's audio in one buffer, looped forever when loop is set. False when the
    // audio layer refuses the format.
    bool create_memory(const SoundRecord& record, bool loop, bool reverb);
    bool create_stream(const xaudio2::WaveFormat& format, bool reverb);

    // Queues a stream buffer: {u32 offset of its audio from the buffer's start, u32 audio byte
    // count, ...}. The buffer must stay valid until it has played or the voice is destroyed.
    void submit(const void* buffer);
    // Starts playing unless paused; with an operation set, when the engine commits that set.
    void start(u32 operation_set = xaudio2::commit_now);
    // Stops playing; with an operation set, when the engine commits that set. The voice stays
    // until it is destroyed.
    void stop(u32 operation_set);
    void pause();
    void resume();
    // No more stream buffers will come.
    void end_stream();
    // The audio layer's voice goes (unless the output is lost); the owner frees the memory.
    void destroy();

    u32 buffers_queued() const;
    bool stream_ended() const { return ended != 0; }
    bool is_playing() const;
    // Seconds left at the current pitch; 0 when the stream has ended and nothing is current.
    // A looping voice's count wraps and never reaches 0.
    f32 remaining_time() const;
    f32 gain() const;

    // Once per frame: advances the own fade and sends the ratio, matrix, filters and reverb
    // send for the voice as heard by listener.
    void update_output(f32 dt, const Listener& listener);

    SoundOutput* output;
    u32 length; // sample frames; no_index: endless
    u32 channels = 0;
    u32 sample_rate = 0;
    u32 channel_speakers[max_source_channels] = {};
    u32 id = no_index;
    u8 positional = 0;
    Matrix4x4 pose = Matrix4x4::identity();
    u32 mixer_group = 0;
    f32 range = 50.0f;
    f32 volume_factor = 1.0f;
    f32 bus_volume = 1.0f;
    f32 parameter_volume = 1.0f;
    f32 pitch_factor = 1.0f;
    f32 bus_pitch = 1.0f;
    f32 parameter_pitch = 1.0f;
    f32 reverb_factor = 1.0f;
    f32 bus_reverb = 1.0f;
    f32 pause_fade = 1.0f;
    f32 speaker_volumes[speaker_count] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    SoundFade own_fade;
    SoundFade* shared_fade = nullptr;
    AttenuationFunction attenuation = nullptr; // null: linear
    alignas(8) u8 attenuation_context[24] = {};
    f32 spread = 1.0f;
    f32 directionality = 0.9f; // the 3D amount
    f32 centre = 0.0f;
    u32 event_name = 0;
    xaudio2::SourceVoice* source_voice = nullptr;
    u8 paused = 0;
    u8 ended = 0; // no more stream buffers will come
    u32 reverb_send = 0;
    u16 format_tag = 0;

private:
    bool create_source_voice(const xaudio2::WaveFormat& format);
};

} // namespace korvalin
