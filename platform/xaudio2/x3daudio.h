// Stands in for X3DAudio's initialisation: the sound output fills its handle once and uses no
// other X3DAudio call (its panning is its own). Any thread; nothing fails.
#pragma once

#include <cstdint>

namespace korvalin::xaudio2 {

constexpr uint32_t x3daudio_handle_bytes = 20;
using X3DAudioHandle = uint8_t[x3daudio_handle_bytes];

// Stores the speaker mask, its channel count and the speed of sound (m/s) in the handle; the rest
// is zero.
void x3daudio_initialize(uint32_t speaker_channel_mask, float speed_of_sound,
                         X3DAudioHandle handle);

} // namespace korvalin::xaudio2
