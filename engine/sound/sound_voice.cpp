/*
 * Drives one XAudio2 source voice and works out what it sends in a frame. Its audio is either
 * queued whole at creation or arrives block by block through submit until end_stream. Both paths
 * set the ended flag and put a context on their buffers, and is_playing and remaining_time later
 * judge the voice by these two. update_output moves the fade on, multiplies the owner's factors
 * into one gain, then spreads that over the speakers and the reverb send. Feeding, starting and
 * updating need a source voice, so creation must have succeeded first.
 */
#include "sound/sound_voice.h"

#include "foundation/math/matrix_translation.h"
#include "sound/parameters.h"
#include "sound/sound_output.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

constexpr f32 pi = 3.14159265358979f;
// Matrices hold up to 8 output channels for each of up to 8 source channels.
constexpr u32 matrix_size = max_source_channels * max_output_channels;

// One fade direction: level moves to 1 over the remaining time, then the fade stops.
void advance(f32& level, f32& remaining, f32 dt) {
    // Spreading what is missing over the time left gives even steps: at level 0.2 with 0.4 s left,
    // a dt of 0.1 adds 0.8 * 0.1 / 0.4 = 0.2, and the next adds 0.6 * 0.1 / 0.3 = 0.2 again.
    if (remaining > 0.0f) {
        level += (1.0f - level) * dt / remaining;
        remaining -= dt;
    }
    // A step longer than the time left overshoots, so the end value is set outright. A fade
    // started with zero time lands here at once, as does a NaN time, thanks to the negated test.
    if (!(remaining > 0.0f)) {
        remaining = largest_float;
        level = 1.0f;
    }
}

xaudio2::WaveFormat wave_format(const SoundFormat& format) {
    return {format.format_tag,  format.channels,        format.sample_rate, format.bytes_per_second,
            format.block_align, format.bits_per_sample, format.extra_size};
}

} // namespace

void advance_fade(SoundFade& fade, f32 dt) {
    if (fade.fade_in_remaining != largest_float)
        advance(fade.fade_in, fade.fade_in_remaining, dt);
    if (fade.fade_out_remaining == largest_float)
        return;
    // The call that uses up the delay returns too, so the fade-out starts one update later.
    // Whoever starts a fade-out must set the delay as well: its default, the largest float, does
    // not run out.
    if (fade.fade_out_delay > 0.0f) {
        fade.fade_out_delay -= dt;
        return;
    }
    advance(fade.fade_out, fade.fade_out_remaining, dt);
}

// Half way in, the level is already sqrt(2 * 0.5 - 0.25) = 0.87; with a fade-out at 0.3 it is
// 0.57. The clamp catches a fade-out that has overtaken the fade-in.
f32 fade_level(const SoundFade& fade) {
    f32 in = fade.fade_in;
    return std::clamp(std::sqrt(2.0f * in - in * in) - fade.fade_out, 0.0f, 1.0f);
}

f32 distance_curve_attenuation(const void* context, f32 distance, f32 range, const Vector3&) {
    // The cast is unchecked: a voice using this function must hold a DistanceCurveContext in its
    // attenuation_context.
    const auto& curve = *static_cast<const DistanceCurveContext*>(context);
    if (distance > range)
        return 0.0f;
    return evaluate_curve(curve.keys, curve.key_count, distance / range);
}

SoundVoice::SoundVoice(SoundOutput& owner, u32 frames) : output(&owner), length(frames) {}

// reverb_send must be set before this call, as it decides whether the reverb voice is a
// destination at all. update_output tests the same flag, because XAudio2 refuses matrix and filter
// calls for a destination that is not in the send list.
bool SoundVoice::create_source_voice(const xaudio2::WaveFormat& format) {
    channels = format.channels;
    sample_rate = format.samples_per_sec;
    format_tag = format.format_tag;
    xaudio2::SendDescriptor sends[2] = {{xaudio2::send_use_filter, output->mastering_voice},
                                        {xaudio2::send_use_filter, output->reverb_voice}};
    xaudio2::VoiceSends list{reverb_send ? 2u : 1u, sends};
    // 4.0 is the highest frequency ratio the voice can reach, two octaves up.
    return !xaudio2::failed(output->engine->create_source_voice(&source_voice, &format, 0, 4.0f,
                                                                nullptr, &list)) &&
           source_voice;
}

bool SoundVoice::create_memory(const SoundRecord& record, bool loop, bool reverb) {
    reverb_send = reverb ? 1 : 0;
    // All the audio is queued below, so nothing more will come and is_playing depends only on the
    // buffer, the pause and the fade.
    ended = 1;
    xaudio2::WaveFormat format = wave_format(record.format);
    if (!create_source_voice(format))
        return false;
    // Memory voices take their channels in the WAVE order.
    std::copy(memory_channel_speakers, memory_channel_speakers + max_source_channels,
              channel_speakers);
    xaudio2::Buffer buffer;
    buffer.flags = xaudio2::end_of_stream;
    buffer.audio_bytes = record.audio_size;
    buffer.audio_data = record.audio();
    buffer.loop_count = loop ? xaudio2::loop_infinite : 0;
    buffer.context = this;
    if (loop)
        length = no_index;
    // XAudio2 copies the descriptor, which can therefore be a local, but reads the audio in place.
    source_voice->submit_source_buffer(&buffer);
    return true;
}

bool SoundVoice::create_stream(const xaudio2::WaveFormat& format, bool reverb) {
    reverb_send = reverb ? 1 : 0;
    // Until end_stream sets this, the voice counts as playing even when its queue has run dry.
    ended = 0;
    if (!create_source_voice(format))
        return false;
    stream_channel_speakers(format.channels, channel_speakers);
    return true;
}

void SoundVoice::submit(const void* data) {
    // The offset counts from the start of data, header included: {16, 4096} plays bytes 16 to
    // 4111.
    u32 header[2];
    std::memcpy(header, data, sizeof header);
    xaudio2::Buffer buffer;
    buffer.audio_bytes = header[1];
    buffer.audio_data = static_cast<const u8*>(data) + header[0];
    buffer.context = this;
    source_voice->submit_source_buffer(&buffer);
}

void SoundVoice::start(u32 operation_set) {
    if (!paused)
        source_voice->start(0, operation_set);
}

void SoundVoice::stop(u32 operation_set) {
    source_voice->stop(0, operation_set);
}

void SoundVoice::pause() {
    source_voice->stop();
    paused = 1;
}

// Starts the voice whether or not start was called before the pause.
void SoundVoice::resume() {
    source_voice->start();
    paused = 0;
}

void SoundVoice::end_stream() {
    ended = 1;
    // Tells XAudio2 that the last queued buffer ends the stream, so it has to follow the final
    // submit.
    source_voice->discontinuity();
}

void SoundVoice::destroy() {
    // A lost output's engine frees its voices itself when it is released.
    if (source_voice && !output->lost.load())
        source_voice->destroy_voice();
    source_voice = nullptr;
}

u32 SoundVoice::buffers_queued() const {
    xaudio2::VoiceState state;
    source_voice->get_state(&state);
    return state.buffers_queued;
}

bool SoundVoice::is_playing() const {
    // A finished fade-out ends the voice even while audio is queued or the voice is paused.
    if (own_fade.fade_out >= 1.0f)
        return false;
    if (!ended || paused)
        return true;
    xaudio2::VoiceState state;
    source_voice->get_state(&state);
    return state.current_buffer_context != nullptr;
}

f32 SoundVoice::remaining_time() const {
    xaudio2::VoiceState state;
    source_voice->get_state(&state);
    if (ended && !state.current_buffer_context)
        return 0.0f;
    // An endless (looping) voice never runs out: its frames played pass 2^32 after a day of
    // play, and a difference in 32 bits would then say it is about to end.
    if (length == no_index)
        return INFINITY;
    // With 96000 frames at 48000 Hz, 48000 of them played and a pitch product of 2, 0.5 s is left.
    // The test keeps the unsigned difference from wrapping once played passes length.
    const u64 played = state.samples_played;
    const u64 left = played < length ? length - played : 0;
    return f32(left) / f32(sample_rate) / (bus_pitch * pitch_factor * parameter_pitch);
}

// The factors are linear, so a single 0 silences the voice. The shared fade is only read here; its
// holder has to advance it.
f32 SoundVoice::gain() const {
    return bus_volume * volume_factor * parameter_volume * fade_level(own_fade) * pause_fade *
           (shared_fade ? fade_level(*shared_fade) : 1.0f);
}

void SoundVoice::update_output(f32 dt, const Listener& listener) {
    advance_fade(own_fade, dt);
    f32 ratio = bus_pitch * pitch_factor * parameter_pitch;
    f32 g = gain();
    const SpeakerLayout& layout = output->layout;
    f32 matrix[matrix_size] = {};
    f32 level = g;
    f32 attenuated = 1.0f;
    if (!positional) {
        layout.flat_matrix(g, centre, speaker_volumes, channel_speakers, channels, matrix);
    } else {
        Vector3 at = translation_of(pose);
        ListenerRelative heard = listener_relative(listener, at);
        // Without a function the gain falls in a straight line: 20 away with a range of 50 gives
        // 0.6, and 60 away gives -0.2, which the next test raises to 0. That test is negated so
        // that the NaN of 0 / 0, from a zero range at zero distance, becomes silence too.
        attenuated = attenuation
                         ? attenuation(attenuation_context, heard.distance, range, heard.position)
                         : 1.0f - heard.distance / range;
        if (!(attenuated >= 0.0f))
            attenuated = 0.0f;
        level = attenuated * g;
        f32 k = directionality;
        // Only a voice with two or more channels and an amount strictly between 0 and 1 needs both
        // matrices. A mono voice hands its amount to pan_channels instead, and an amount of
        // exactly 0 is flat.
        if (k <= 0.0f || k >= 1.0f || channels < 2) {
            if (k != 0.0f)
                layout.pan_channels(level, heard.position, spread, k, channel_speakers, channels,
                                    matrix);
            else
                layout.flat_matrix(level, centre, speaker_volumes, channel_speakers, channels,
                                   matrix);
        } else {
            f32 flat[matrix_size] = {};
            layout.flat_matrix(level, centre, speaker_volumes, channel_speakers, channels, flat);
            layout.pan_channels(level, heard.position, spread, 1.0f, channel_speakers, channels,
                                matrix);
            // At the default amount of 0.9, each entry is 0.9 of the panned gain plus 0.1 of the
            // flat one.
            for (u32 i = 0; i < layout.channel_count * channels; ++i)
                matrix[i] = k * matrix[i] + (1.0f - k) * flat[i];
        }
    }
    // level already includes the distance attenuation, so the reverb of a positional voice fades
    // with distance as well.
    f32 send = bus_reverb * reverb_factor * level;

    source_voice->set_frequency_ratio(ratio);
    source_voice->set_output_matrix(output->mastering_voice, channels, layout.channel_count,
                                    matrix);
    // XAudio2 takes the cutoff as 2 * sin(pi * f / sample rate), up to 1.0. Full attenuation gain
    // gives 2 * sin(pi / 6) = 1.0, which leaves the sound unfiltered; a gain of 0 gives 2 * sin(pi
    // / 8) = 0.77, the value the reverb send keeps at any distance.
    if (positional) {
        // Far voices lose their highs; the reverb hears them dulled as well.
        xaudio2::FilterParameters near{xaudio2::FilterType::low_pass,
                                       2.0f * std::sin(pi / 6.0f * (0.75f + 0.25f * attenuated)),
                                       1.0f};
        source_voice->set_output_filter_parameters(output->mastering_voice, &near);
        if (reverb_send) {
            xaudio2::FilterParameters dull{xaudio2::FilterType::low_pass,
                                           2.0f * std::sin(pi / 8.0f), 1.0f};
            source_voice->set_output_filter_parameters(output->reverb_voice, &dull);
        }
    }
    // The reverb voice is fed as one channel, so its matrix has one entry for each source channel.
    if (reverb_send) {
        f32 sends[max_source_channels];
        std::fill(sends, sends + channels, send);
        source_voice->set_output_matrix(output->reverb_voice, channels, 1, sends);
    }
}

} // namespace korvalin
