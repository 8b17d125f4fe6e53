#include "sound/sound_scape.h"

namespace korvalin {

u32 SoundScape::add_level_group(const Matrix4x4&, const u8*, const u8*) {
    return 0;
}

void SoundScape::set_level_source_state(u32, u32, u32) {}

void SoundScape::remove_level_group(u32) {}

void SoundScape::set_listener_position(u32, const Vector3&) {}

void SoundScape::listener_mask(u32) {}

void SoundScape::update(f32) {}

} // namespace korvalin
