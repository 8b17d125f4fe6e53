// D3DRenderDevice: the render device on the platform's graphics layer: adapters and outputs, the
// device and its immediate context, one swap chain per window, the resource manager and the
// executor of sorted render contexts.
//
// The render interface makes it when rendering is on and destroys it; everything but
// construction, destruction and the fullscreen query runs on the render thread.
#pragma once

#include "foundation/containers/array.h"
#include "renderer/render_device.h"

namespace korvalin {

class JobDispatcher;

// Stands in until the graphics layer is built: windows get swap-chain indices that stay stable
// while windows come and go, a window's fullscreen state is the window layer's, and nothing is
// drawn or executed.
class D3DRenderDevice final : public RenderDevice {
public:
    explicit D3DRenderDevice(JobDispatcher* jobs);

    bool initialize(const RenderDeviceSettings*) override { return true; }
    void present(i32) override {}
    void dispatch_resource_contexts(u32, RenderResourceContext* const*) override {}
    void dispatch(u32, RenderContext* const*) override {}

    u32 create_swap_chain(RenderWindow* window, bool fullscreen) override;
    void destroy_swap_chain(u32 swap_chain) override;
    // On the main thread, after a flush.
    bool fullscreen_state(bool& fullscreen, RenderWindow* window) override;

private:
    // By swap-chain index; null where the window was removed.
    PodArray<RenderWindow*> swap_chains_;
};

} // namespace korvalin
