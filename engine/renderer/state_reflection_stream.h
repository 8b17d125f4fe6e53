// StateReflectionStream: one frame's messages from a game world to its render side: creations,
// updates (one buffer per parallel writer) and destructions, applied on the render thread in that
// order.
//
// Streams belong to their render world's pool: the game side writes the current one, the render
// thread applies the one handed over and gives it back.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class Allocator;

// Stands in until state reflection is built: no buffers, only the count of update buffers in use.
class StateReflectionStream {
public:
    explicit StateReflectionStream(Allocator&) {}

    void reset() { update_buffers_in_use_ = 1; }
    u32 update_buffers_in_use() const { return update_buffers_in_use_; }

private:
    u32 update_buffers_in_use_ = 1;
};

} // namespace korvalin
