#include "renderer/d3d11/d3d_render_device.h"

#include "foundation/fatal_error.h"
#include "platform/window/window_layer.h"
#include "renderer/render_window.h"

namespace korvalin {

D3DRenderDevice::D3DRenderDevice(JobDispatcher*) : swap_chains_(allocator()) {}

u32 D3DRenderDevice::create_swap_chain(RenderWindow* window, bool) {
    u32 index = 0;
    while (index < swap_chains_.size() && swap_chains_[index])
        ++index;
    if (index == swap_chains_.size()) {
        swap_chains_.push_back(nullptr);
        if (swap_chains_.size() == index)
            show_fatal_error("Out of memory for a swap chain");
    }
    swap_chains_[index] = window;
    return index;
}

void D3DRenderDevice::destroy_swap_chain(u32 swap_chain) {
    if (swap_chain < swap_chains_.size())
        swap_chains_[swap_chain] = nullptr;
}

bool D3DRenderDevice::fullscreen_state(bool& fullscreen, RenderWindow* window) {
    for (RenderWindow* entry : swap_chains_) {
        if (entry && entry == window) {
            fullscreen = window::is_fullscreen(window->handle());
            return true;
        }
    }
    return false;
}

} // namespace korvalin
