// The per-world sound resources: "wav" (a sound record over the PCM of a WAVE file, or over a
// whole Ogg Vorbis file with format tag 0x566F, its channels, rate and length in frames) and
// "sound_environment" (the 52-byte I3DL2 reverb setting).
//
// sound_environment text: one "FIELD VALUE" a line ("#" starts a comment line); fields left out
// keep the default room's values. Fields: wet_dry_mix room room_hf room_rolloff_factor
// decay_time decay_hf_ratio reflections reflections_delay reverb reverb_delay diffusion density
// hf_reference.
//
// Tool code: std::invalid_argument for data that is neither WAVE nor Ogg Vorbis, or an unknown
// field.
#pragma once

#include <string>

namespace korvalin::data_writer {

// group: the mixer group's name, "" for none.
std::string wav_resource(const std::string& file_bytes, const std::string& group = "");

std::string sound_environment(const std::string& text);

} // namespace korvalin::data_writer
