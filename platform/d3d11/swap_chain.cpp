/*
 * Shows one device texture through a back end and keeps the chain's description and fullscreen
 * state in step with it. A present sends the device's recorded work first, then passes the texture
 * on. Resizing builds a new texture and resizes the back end before replacing any member, and a
 * fullscreen change likewise asks the back end first, so a refused call leaves the members as they
 * were.
 */
#include "platform/d3d11/swap_chain.h"

#include "platform/d3d11/backend.h"
#include "platform/d3d11/device.h"
#include "platform/d3d11/device_context.h"
#include "platform/d3d11/factory.h"
#include "platform/d3d11/messages.h"
#include "platform/d3d11/resources.h"
#include "platform/window/window_layer.h"

#include <algorithm>

namespace korvalin::d3d11 {

// Takes over the caller's reference to buffer and the ownership of backend, but adds its own
// references to factory and device; the destructor gives back all four.
SwapChain::SwapChain(Factory* factory, Device* device, const SwapChainDesc& desc, Texture2D* buffer,
                     BackendSwapChain* backend)
    : factory_(factory), device_(device), desc_(desc), buffer_(buffer), backend_(backend) {
    factory_->add_ref();
    device_->add_ref();
}

SwapChain::~SwapChain() {
    if (fullscreen_output_)
        fullscreen_output_->release();
    buffer_->release();
    // The back end goes while the device is still referenced.
    backend_.reset();
    device_->release();
    factory_->release();
}

HResult SwapChain::present(uint32_t sync_interval, uint32_t flags) {
    if (sync_interval > 4 || (flags & ~present::test))
        return dxgi_error_invalid_call;
    // A test returns before the flush, so recorded work stays unsent.
    if (flags & present::test)
        return backend_->occluded() ? dxgi_status_occluded : s_ok;
    device_->immediate().flush();
    return backend_->present(buffer_->backend(), sync_interval);
}

HResult SwapChain::get_buffer(uint32_t index, Texture2D** out) {
    if (!out)
        return e_invalid_arg;
    *out = nullptr;
    if (index != 0)
        return dxgi_error_invalid_call;
    hand_out(buffer_, out);
    return s_ok;
}

HResult SwapChain::resize_buffers(uint32_t count, uint32_t width, uint32_t height, Format format,
                                  uint32_t flags) {
    // Recorded work that names the buffer goes first, so that only the caller's references
    // count.
    device_->immediate().flush();
    // add_ref returns the new count, so taking 1 off gives the count before this probe. With one
    // outside holder it returns 3, references is 2 and the report says 1.
    uint32_t references = buffer_->add_ref() - 1;
    buffer_->release();
    if (references > 1) {
        report("resize_buffers: the buffer is still referenced %u times", references - 1);
        return dxgi_error_invalid_call;
    }
    SwapChainDesc resized = desc_;
    if (count)
        resized.BufferCount = count;
    if (format != Format::unknown)
        resized.BufferDesc.Format = format;
    window::SurfaceState surface;
    window::surface_state(desc_.OutputWindow, surface);
    // A client size of 0 becomes 1, so the texture never gets an empty side.
    resized.BufferDesc.Width = width ? width : uint32_t(std::max(1, surface.width));
    resized.BufferDesc.Height = height ? height : uint32_t(std::max(1, surface.height));
    // Unlike count and format, flags has no keep value: 0 clears the old flags.
    resized.Flags = flags;
    if (resized.BufferCount > 16)
        return dxgi_error_invalid_call;

    Texture2DDesc buffer_desc = swap_chain_buffer_desc(resized);
    Ref<Texture2D> buffer;
    HResult result = device_->create_texture_2d(&buffer_desc, nullptr, buffer.put());
    if (failed(result))
        return result == e_invalid_arg ? dxgi_error_invalid_call : result;
    result = backend_->resize_buffers(resized.BufferCount, resized.BufferDesc.Width,
                                      resized.BufferDesc.Height, resized.BufferDesc.Format, flags);
    if (failed(result))
        return result;
    // Nothing can fail from here on; on the earlier returns the Ref drops the new texture.
    buffer_->release();
    buffer_ = buffer.detach();
    desc_ = resized;
    return s_ok;
}

HResult SwapChain::resize_target(const ModeDesc* mode) {
    if (!mode)
        return dxgi_error_invalid_call;
    return backend_->resize_target(*mode);
}

HResult SwapChain::set_fullscreen_state(bool fullscreen, Output* target) {
    Ref<Output> output(target);
    if (fullscreen && !output) {
        if (failed(device_->adapter().enum_outputs(0, output.put())))
            return dxgi_error_unsupported;
    }
    // Going windowed ignores target, so the stored output becomes null.
    if (!fullscreen)
        output.reset();
    HResult result =
        backend_->set_fullscreen_state(fullscreen, output ? int32_t(output->number()) : -1);
    if (failed(result))
        return result;
    if (fullscreen_output_)
        fullscreen_output_->release();
    // The reference held by output passes to the member, to be released by the next change or the
    // destructor.
    fullscreen_output_ = output.detach();
    fullscreen_ = fullscreen;
    desc_.Windowed = !fullscreen;
    return s_ok;
}

HResult SwapChain::get_fullscreen_state(bool* fullscreen, Output** target) {
    if (fullscreen)
        *fullscreen = fullscreen_;
    hand_out(fullscreen_output_, target);
    return s_ok;
}

HResult SwapChain::get_desc(SwapChainDesc* out) {
    if (!out)
        return e_invalid_arg;
    *out = desc_;
    return s_ok;
}

} // namespace korvalin::d3d11
