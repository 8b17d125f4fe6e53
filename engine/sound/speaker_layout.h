// SpeakerLayout: the speakers of the output device, and the output matrices that place a voice's
// channels on them, either flat (fixed routing for mono, stereo and multichannel sounds) or
// panned (each source channel placed in the listener's space and spread over the speakers by a
// cosine law with power normalisation).
//
// Speakers are the 13 positions below; a layout uses at most max_output_channels of them, in
// ascending speaker order, one output channel each. A matrix holds one gain per output channel
// and source channel: the entry for output channel o and source channel i is at
// o x (source channels) + i, and it has (channel count) x (source channels) entries.
//
// A plain value, owned by its SoundOutput; pure functions otherwise, safe on any thread. Nothing
// fails: speakers beyond the layout's channels are left out (logged once per layout).
#pragma once

#include "foundation/math/vector3.h"
#include "foundation/types.h"

namespace korvalin {

enum Speaker : u32 {
    front_left = 0,
    front_right = 1,
    front_center = 2,
    low_frequency = 3,
    back_left = 4,
    back_right = 5,
    front_left_of_center = 6,
    front_right_of_center = 7,
    back_center = 8,
    side_left = 9,
    side_right = 10,
    left_height = 11,
    right_height = 12,
};

constexpr u32 speaker_count = 13;
// Voice matrices hold 8 output channels per source channel.
constexpr u32 max_output_channels = 8;
constexpr u32 standard_layout_count = 18;
// A voice has at most this many source channels.
constexpr u32 max_source_channels = 8;

// The speaker of each source channel of a memory voice (PCM in WAVE order) and of a stream voice
// of each channel count (the Ogg Vorbis orders; counts above 8 are all FRONT_LEFT).
extern const u32 memory_channel_speakers[max_source_channels];
void stream_channel_speakers(u32 channels, u32 speakers[max_source_channels]);

struct SpeakerLayout {
    // No speakers yet; every speaker's own direction.
    SpeakerLayout();

    // Bit s: speaker s is present (bits above 12 are ignored). Speakers past the first
    // max_output_channels are left out.
    void set_from_mask(u32 mask);
    void set_from_standard(u32 index);
    // A device's wave-format channel mask (its speaker bits), or the standard layout of its
    // channel count when the mask is 0; other counts leave the layout as it is.
    void set_from_device(u16 channels, u32 channel_mask);

    bool has(u32 speaker) const { return speaker < speaker_count && output_channel[speaker] >= 0; }

    // One gain per output channel for a point at position (relative to the listener; x right,
    // y forward, z up) with directionality k (0 flat, 1 fully directional).
    void pan_point(f32 level, const Vector3& position, f32 directionality, f32* gains) const;
    // Each source channel panned from position plus spread x the direction of its speaker.
    void pan_channels(f32 level, const Vector3& position, f32 spread, f32 directionality,
                      const u32* channel_speakers, u32 channels, f32* matrix) const;
    // The fixed routing; volumes holds one linear volume per speaker position.
    void flat_matrix(f32 level, f32 centre, const f32* volumes, const u32* channel_speakers,
                     u32 channels, f32* matrix) const;

    u32 channel_count = 0;
    Vector3 directions[speaker_count];
    i32 output_channel[speaker_count];           // -1 when the speaker is absent
    u32 speaker_of_channel[max_output_channels]; // ascending speaker order
};

} // namespace korvalin
