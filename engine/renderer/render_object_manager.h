// RenderObjectManager: hands out the type ids of the render objects once at start-up; state
// reflection messages carry them and render worlds dispatch on them.
//
// Made and destroyed by the render interface on the main thread; the ids are read-only after.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class Allocator;

// Stands in until render objects are built: no types to register.
class RenderObjectManager {
public:
    explicit RenderObjectManager(Allocator&) {}
    // Returns the next free type id.
    u32 register_types() { return 0; }
};

} // namespace korvalin
