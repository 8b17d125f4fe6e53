// SoundSystem: the interface through which the application, the worlds and the scripts reach the
// process's one sound system.
//
// Owned by the application, which deletes it through this interface on the default allocator.
// Main thread only. A program without a sound master has no sound system, and every caller tests
// for null.
#pragma once

#include "foundation/types.h"

namespace korvalin {

// Stands in until sound is built: only the operations the application calls.
class SoundSystem {
public:
    SoundSystem() = default;
    virtual ~SoundSystem() = default;
    SoundSystem(const SoundSystem&) = delete;
    SoundSystem& operator=(const SoundSystem&) = delete;

    // One frame's step with the real (unscaled) frame time.
    virtual void update(f32 dt) = 0;
};

} // namespace korvalin
