// RenderResourceContext: a batch of render-resource commands (creations and destructions of GPU
// resources) that a resource's load or unload callback records and the render thread executes
// later. The render device makes contexts and keeps them in a pool; the resource manager only
// passes them along through its render hooks and never looks inside.
//
// Ownership: the render device's; a callback writes into the context it is handed on its own
// thread, and nobody else touches it until it is dispatched. Between dispatch and execution the
// context is pending: its event is clear, and any thread may wait for it.
#pragma once

#include "foundation/threads/event.h"

namespace korvalin {

// Stands in until the render resources are built: no commands yet, only the pending state that
// dispatching and waiting go through.
class RenderResourceContext {
public:
    RenderResourceContext()
        : executed_(true, true, "engine/renderer/resources/render_resource_context") {}

    void set_pending() { executed_.reset(); }
    void mark_executed() { executed_.set(); }
    void wait() { executed_.wait(); }
    // False on time-out.
    bool wait_timeout(u32 milliseconds) { return executed_.wait_timeout(milliseconds); }

private:
    Event executed_;
};

} // namespace korvalin
