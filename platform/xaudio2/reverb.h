// Stands in for XAudio2's reverb effect and its I3DL2 parameter conversion.
//
// The reverb is an Effect for a voice's chain (1 or 2 input channels, 1 to 8 output channels)
// that keeps native parameters (ReverbParameters, 52 bytes, validated against their ranges).
// Callers that think in the I3DL2 room model (ReverbI3DL2Parameters, 52 bytes, millibels and
// seconds) convert with reverb_convert_i3dl2_to_native, our own mapping described there.
//
// The room level and its HF cut, the reflections and reverb levels and delays, the decay time,
// the two shelves and the wet-dry mix shape the sound; the rear delay, the positions, the
// diffusions, the density and the room size are kept and reported but not processed.
//
// Threads and failure as Effect (xaudio2.h): set_parameters answers error_invalid_arg for a size
// other than 52 bytes or a value out of its range, and keeps the previous parameters.
#pragma once

#include "platform/xaudio2/xaudio2.h"

#include <cstdint>

namespace korvalin::xaudio2 {

// The effect's own parameters; the ranges are checked by set_parameters.
struct ReverbParameters {
    float wet_dry_mix;             // 0 .. 100 %
    uint32_t reflections_delay;    // 0 .. 300 ms
    uint8_t reverb_delay;          // 0 .. 85 ms
    uint8_t rear_delay;            // 0 .. 5 ms
    uint8_t position_left;         // 0 .. 30
    uint8_t position_right;        // 0 .. 30
    uint8_t position_matrix_left;  // 0 .. 30
    uint8_t position_matrix_right; // 0 .. 30
    uint8_t early_diffusion;       // 0 .. 15
    uint8_t late_diffusion;        // 0 .. 15
    uint8_t low_eq_gain;           // 0 .. 12: gain in dB + 8
    uint8_t low_eq_cutoff;         // 0 .. 9: 50 + 50 x n Hz
    uint8_t high_eq_gain;          // 0 .. 8: gain in dB + 8
    uint8_t high_eq_cutoff;        // 0 .. 14: 1000 + 500 x n Hz
    float room_filter_freq;        // 20 .. 20000 Hz
    float room_filter_main;        // -100 .. 0 dB
    float room_filter_hf;          // -100 .. 0 dB
    float reflections_gain;        // -100 .. 20 dB
    float reverb_gain;             // -100 .. 20 dB
    float decay_time;              // at least 0.1 s
    float density;                 // 0 .. 100 %
    float room_size;               // 1 .. 100 feet
};
static_assert(sizeof(ReverbParameters) == 52);

// The I3DL2 room model, in its published field order.
struct ReverbI3DL2Parameters {
    float wet_dry_mix; // %
    int32_t room;      // mB
    int32_t room_hf;   // mB
    float room_rolloff_factor;
    float decay_time; // s
    float decay_hf_ratio;
    int32_t reflections;     // mB
    float reflections_delay; // s
    int32_t reverb;          // mB
    float reverb_delay;      // s
    float diffusion;         // %
    float density;           // %
    float hf_reference;      // Hz
};
static_assert(sizeof(ReverbI3DL2Parameters) == 52);

// The default room: everything at -100 dB (no reverb heard).
constexpr ReverbI3DL2Parameters i3dl2_preset_default = {
    100.0f, -10000, 0, 0.0f, 1.0f, 0.5f, -10000, 0.02f, -10000, 0.04f, 100.0f, 100.0f, 5000.0f};

// Millibels become decibels (room, room HF, reflections and reverb gains), seconds become
// milliseconds (the two delays), diffusion 0 .. 100 % becomes both diffusions 0 .. 15, the HF
// reference is the room filter's frequency and picks the high shelf's cutoff, the decay HF ratio
// (up to 1) scales the high shelf's gain; wet-dry mix, decay time and density pass through. The
// rear delay, the positions, the low shelf and the room size keep their defaults; the rolloff
// factor has no native counterpart. Every result is clamped into its native range.
void reverb_convert_i3dl2_to_native(const ReverbI3DL2Parameters& i3dl2, ReverbParameters* native);

// A new reverb with the native defaults and one reference.
Result create_reverb_effect(Effect** effect);

} // namespace korvalin::xaudio2
