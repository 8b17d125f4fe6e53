// D3DRenderContextExecutor: runs the commands of sorted render contexts on one device context,
// keeping the bindings it last made there so that it sets only what changes.
//
// Owned by the render device, one per device context it runs work on. Used by one thread at a
// time: the immediate context's executor by the render thread. Nothing here fails.
#pragma once

#include "foundation/types.h"
#include "platform/d3d11/d3d11.h"

namespace korvalin {

// Declared with the frame hooks the device calls; executing render contexts is not built yet.
class D3DRenderContextExecutor {
public:
    explicit D3DRenderContextExecutor(d3d11::DeviceContext& context) : context_(&context) {}

    // A new frame: the upload rings start again from their beginning.
    void begin_frame() {}
    // Clears the context's state and the bindings kept of it.
    void reset() { context_->clear_state(); }

    d3d11::DeviceContext& context() const { return *context_; }

    // How many more times reads of bound render targets may refresh their copies in the current
    // layer; -1 without limit.
    i32 target_copy_budget = -1;

private:
    d3d11::DeviceContext* context_;
};

} // namespace korvalin
