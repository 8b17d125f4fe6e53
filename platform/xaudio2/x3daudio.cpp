/*
 * Fills the handle by byte copies, because a byte array need not be aligned for 4-byte writes.
 */
#include "platform/xaudio2/x3daudio.h"

#include <bit>
#include <cstring>

namespace korvalin::xaudio2 {

void x3daudio_initialize(uint32_t speaker_channel_mask, float speed_of_sound,
                         X3DAudioHandle handle) {
    // One channel per set bit: 0x33 gives 4.
    uint32_t channels = uint32_t(std::popcount(speaker_channel_mask));
    std::memset(handle, 0, x3daudio_handle_bytes);
    std::memcpy(handle, &speaker_channel_mask, 4);
    std::memcpy(handle + 4, &channels, 4);
    std::memcpy(handle + 8, &speed_of_sound, 4);
}

} // namespace korvalin::xaudio2
