// Level: a level resource placed in a World, with the units, lights and volumes it spawned.
//
// Owned by its World, which frees it after the destructor; main thread only.
#pragma once

#include "foundation/types.h"

namespace korvalin {

// Stands in until levels are built: nothing loads one, so there is nothing to take down, and a
// level has no flow to deliver inputs to.
class Level {
public:
    Level() = default;
    ~Level();
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

    // Delivers a flow event to the level's graph, then runs the world's queued flow inputs.
    void trigger_flow_event(u32 event_id);
    // An input carrying a value for the level flow's node; the world's queued flow events are
    // not run.
    void trigger_flow_input_with_unit(u32 node, u32 input, void* value);
    // The input packed as input << 16 | node, then the world's queued flow events.
    void trigger_flow_input(u32 packed);
};

} // namespace korvalin
