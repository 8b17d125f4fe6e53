// SoundWorld: the plain sounds ("wav" resources) played in one world, with their positions,
// ranges and mixer groups.
//
// Owned by its World; main thread only.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class JobDispatcher;

// Stands in until sound worlds are built: nothing plays.
class SoundWorld {
public:
    explicit SoundWorld(JobDispatcher& jobs);
    ~SoundWorld();
    SoundWorld(const SoundWorld&) = delete;
    SoundWorld& operator=(const SoundWorld&) = delete;
};

} // namespace korvalin
