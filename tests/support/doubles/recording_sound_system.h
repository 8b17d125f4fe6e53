// SoundSystemRecorder: while it lives, every sound system the application builds from a loaded
// master is a recording one. Each hands the recorder the time of every update, and calls the
// recorder's on_update first, so that a test can look at the rest of the frame as sound steps.
//
// Main thread, as every sound system. One recorder at a time; make it before the application
// loads its sound master. A sound system that outlives the recorder records nothing more.
#pragma once

#include "foundation/types.h"

#include <functional>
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
    std::function<void()> on_update;
    // What the systems answer when asked whether their device is paced by the frames.
    bool paced_by_frames = false;
};

} // namespace korvalin::test
