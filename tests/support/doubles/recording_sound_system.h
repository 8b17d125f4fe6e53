// SoundSystemRecorder: while it lives, every sound system the application builds from a loaded
// master is a recording one. Each reports its update through the seam trace
// ("SoundSystem::update"), so that it falls in line with the other seams in a SeamCallRecorder,
// and hands the recorder the time it was given.
//
// Main thread, as every sound system. One recorder at a time; make it before the application
// loads its sound master. A sound system that outlives the recorder records nothing more.
#pragma once

#include "foundation/types.h"

#include <vector>

namespace korvalin::test {

class SoundSystemRecorder {
public:
    SoundSystemRecorder();
    ~SoundSystemRecorder();
    SoundSystemRecorder(const SoundSystemRecorder&) = delete;
    SoundSystemRecorder& operator=(const SoundSystemRecorder&) = delete;

    // The time of every update of every recording sound system, in order.
    std::vector<f32> updates;
    // What the systems answer when asked whether their device is paced by the frames.
    bool paced_by_frames = false;
};

} // namespace korvalin::test
