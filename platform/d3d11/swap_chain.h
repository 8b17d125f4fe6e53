// Stands in for DXGI's swap chain. Its one buffer is an RGBA8 (or BGRA8) texture of the device,
// which the back end shows: copied into the window's Vulkan surface when the window has one,
// otherwise, when the environment variable KORVALIN_FRAME_DIR names a folder, written there as a
// PNG per present ("frame_<swap chain>_<frame>.png", the frame counting every present), opaque
// as a window shows it. The folder is made at the first present; one that cannot be made is
// reported once with the reason and no frame is written. A present whose buffer was never drawn
// writes no file.
//
// A present holds the caller back until the GPU has finished the frame presented two presents
// earlier, with a window (by the swapchain's images) and without one alike, so that frames never
// queue ahead of the GPU with their memory and an end waits for two frames at most.
//
// A window counts as occluded while it is hidden or minimised: present then shows nothing and
// answers dxgi_status_occluded, and a present with present::test only asks.
//
// The thread that presents owns the swap chain; presenting sends the immediate context's
// recorded work first, so it is the thread that owns that context. Fullscreen state is kept
// here; the window layer places the window on the output.
#pragma once

#include "platform/d3d11/types.h"
#include "platform/d3d11/unknown.h"

#include <memory>

namespace korvalin::d3d11 {

class BackendSwapChain;
class Device;
class Factory;
class Output;
class Texture2D;

// The description of a swap chain's buffer: one level of the swap chain's size and format.
Texture2DDesc swap_chain_buffer_desc(const SwapChainDesc& desc);

class SwapChain final : public Unknown {
public:
    // sync_interval 0 to 4 (0: do not wait for the display's refresh).
    HResult present(uint32_t sync_interval, uint32_t flags);
    // Buffer 0 only: the swap chain makes its buffers as copies of one.
    HResult get_buffer(uint32_t index, Texture2D** out);
    // count 0 keeps the count, width or height 0 takes the window's client size, format unknown
    // keeps the format. dxgi_error_invalid_call while anyone else holds the buffer (views
    // included), as the platform does.
    HResult resize_buffers(uint32_t count, uint32_t width, uint32_t height, Format format,
                           uint32_t flags);
    // Records the mode the window should have; the window layer sizes the window.
    HResult resize_target(const ModeDesc* mode);
    // target null: the output the window stands on (output 0 of the device's adapter).
    HResult set_fullscreen_state(bool fullscreen, Output* target);
    // Either pointer may be null. target receives a reference to the fullscreen output, or null
    // when windowed.
    HResult get_fullscreen_state(bool* fullscreen, Output** target);
    HResult get_desc(SwapChainDesc* out);

    BackendSwapChain& backend() { return *backend_; }

private:
    friend class Factory;
    SwapChain(Factory* factory, Device* device, const SwapChainDesc& desc, Texture2D* buffer,
              BackendSwapChain* backend);
    ~SwapChain() override;

    Factory* factory_;
    Device* device_;
    SwapChainDesc desc_;
    Texture2D* buffer_;
    std::unique_ptr<BackendSwapChain> backend_;
    bool fullscreen_ = false;
    Output* fullscreen_output_ = nullptr;
};

} // namespace korvalin::d3d11
