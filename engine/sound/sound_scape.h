// SoundScape: the ambient sound sources of one world, which take turns to play their events
// near the listener. Levels add their sources as a group and remove the group with themselves.
//
// Owned by its world's OrvellaWorld (absent while sound is muted); main thread only. Group
// handles the scape did not give are ignored.
#pragma once

#include "foundation/math/matrix.h"
#include "foundation/math/vector3.h"

namespace korvalin {

enum SoundScapeSourceState : u32 {
    sound_scape_source_enabled = 0,
    sound_scape_source_disabled = 2,
};

// Stands in until sound scapes are built: every group is handle 0, nothing plays, and the
// listener, mask and update calls do nothing.
class SoundScape {
public:
    SoundScape() = default;
    virtual ~SoundScape() = default;
    SoundScape(const SoundScape&) = delete;
    SoundScape& operator=(const SoundScape&) = delete;

    // sources: a u32 count, then that many 108-byte source descriptions placed in level space by
    // pose; flags: one byte per source, nonzero for enabled (null: all enabled). The group's
    // handle.
    virtual u32 add_level_group(const Matrix4x4& pose, const u8* sources, const u8* flags);
    // Source i of the group takes state (SoundScapeSourceState).
    virtual void set_level_source_state(u32 group, u32 i, u32 state);
    virtual void remove_level_group(u32 group);
    // Nothing plays until the first listener position arrives.
    virtual void set_listener_position(u32 listener, const Vector3& position);
    virtual void listener_mask(u32 mask);
    virtual void update(f32 dt);
};

} // namespace korvalin
