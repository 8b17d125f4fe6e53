// RenderObjectManager: hands out the type ids of the render objects once at start-up; state
// reflection messages carry them and render worlds dispatch on them.
//
// Made and destroyed by the render interface on the main thread before any world exists; the ids
// are read-only while it lives and read no_render_type again once it is gone. Nothing fails.
#pragma once

#include "foundation/memory/proxy_allocator.h"

namespace korvalin {

class RenderObjectManager {
public:
    explicit RenderObjectManager(Allocator& backing);
    ~RenderObjectManager();
    RenderObjectManager(const RenderObjectManager&) = delete;
    RenderObjectManager& operator=(const RenderObjectManager&) = delete;

    // Assigns ids 0 to 14 in the order of RenderObjectType; returns the next free id (15).
    u32 register_types();

private:
    ProxyAllocator allocator_;
    u32 next_type_id_ = 0;
};

} // namespace korvalin
