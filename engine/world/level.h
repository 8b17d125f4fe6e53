// Level: a level resource placed in a World, with the units, lights and volumes it spawned.
//
// Owned by its World, which frees it after the destructor; main thread only.
#pragma once

#include "foundation/types.h"

namespace korvalin {

// Stands in until levels are built: nothing loads one, so there is nothing to take down.
class Level {
public:
    Level() = default;
    ~Level();
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

    // Delivers a flow event to the level's graph, then runs the world's queued flow inputs.
    void trigger_flow_event(u32 event_id);
};

} // namespace korvalin
