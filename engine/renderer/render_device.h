// RenderDevice: the interface of every render device, and the part of it that does not depend on
// a graphics interface: the pools of render and resource contexts that game and render code
// borrow to record work, the back-buffer alias that stands for the current swap chain's back
// buffer, and the current swap chain.
//
// Devices draw into windows too: the window-side operations below (swap chains, presents, GPU
// fences, fullscreen and resolution) are what the render thread asks of the device that owns the
// windows' swap chains; a device without windows ignores them. NullRenderDevice is the device of
// a program that runs without rendering.
//
// Ownership: the render interface owns its device. Contexts belong to the device for its life:
// taken with new_*, handed back with release_*, and reused last-released-first.
// Threads: the pools lock, so contexts may be taken and given back from any thread; everything
// else runs on the render thread.
// Failure: a pool that cannot get memory for a context ends the process through the fatal path.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"
#include "renderer/resources/render_resource.h"

namespace korvalin {

class RenderContext;
class RenderResourceContext;
class RenderWindow;
struct GpuFence;
struct RenderDeviceSettings;

class RenderDevice {
public:
    RenderDevice();
    virtual ~RenderDevice();
    RenderDevice(const RenderDevice&) = delete;
    RenderDevice& operator=(const RenderDevice&) = delete;

    virtual bool initialize(const RenderDeviceSettings* settings) = 0;
    virtual void present(i32 swap_chain) = 0;
    virtual RenderContext* new_context();
    virtual void release_context(RenderContext* context);
    // Executes the contexts' resource commands.
    virtual void dispatch_resource_contexts(u32 count, RenderResourceContext* const* contexts) = 0;
    // Sorts the contexts' entries by key and executes their commands.
    virtual void dispatch(u32 count, RenderContext* const* contexts) = 0;
    virtual RenderResourceContext* new_resource_context();
    virtual void release_resource_context(RenderResourceContext* context);
    virtual void swap_chain_changed(i32 swap_chain) { (void)swap_chain; }

    // Window-side operations, on the render thread. Swap-chain indices stay stable while windows
    // come and go.
    virtual u32 create_swap_chain(RenderWindow* window, bool fullscreen) {
        (void)window, (void)fullscreen;
        return 0;
    }
    virtual void destroy_swap_chain(u32 swap_chain) { (void)swap_chain; }
    virtual void resize_swap_chain(RenderWindow* window, u32 width, u32 height) {
        (void)window, (void)width, (void)height;
    }
    virtual void set_fullscreen(RenderWindow* window, bool fullscreen, u32 output) {
        (void)window, (void)fullscreen, (void)output;
    }
    virtual void set_resolution(RenderWindow* window, u32 width, u32 height) {
        (void)window, (void)width, (void)height;
    }
    // One flag for every swap chain, taking effect at the next present.
    virtual void set_vsync(u32 swap_chain, bool vsync) { (void)swap_chain, (void)vsync; }
    // Clears the render targets marked for clearing, on every swap chain.
    virtual void clear_render_targets() {}
    // Reads a render target's pixels back into a buffer from allocator, stored through pixels.
    virtual void read_texture(RenderResource* resource, Allocator* allocator, void** pixels,
                              bool swap_red_blue) {
        (void)resource, (void)allocator, (void)pixels, (void)swap_red_blue;
    }
    virtual void write_texture(RenderResource* resource, const void* pixels) {
        (void)resource, (void)pixels;
    }
    // A fence that the GPU passes once it has done the work submitted before it; null when the
    // device has no GPU. Waiting releases it.
    virtual GpuFence* create_gpu_fence() { return nullptr; }
    virtual void wait_gpu_fence(GpuFence* fence) { (void)fence; }
    // True while presents to the swap chain show nothing (a minimised or covered window).
    virtual bool is_occluded(u32 swap_chain) {
        (void)swap_chain;
        return false;
    }
    // False when the window has no swap chain or its state cannot be read.
    virtual bool fullscreen_state(bool& fullscreen, RenderWindow* window) {
        (void)fullscreen, (void)window;
        return false;
    }

    // Calls swap_chain_changed, then makes index the current swap chain (-1: none).
    void set_current_swap_chain(i32 index);
    i32 current_swap_chain() const { return current_swap_chain_; }
    // The resource to use on a swap chain (-1: the current one) for one that may stand for
    // another; others come back unchanged.
    RenderResource* resolve_resource(RenderResource* resource, i32 swap_chain);
    // Stands for the current swap chain's back buffer; never gets a handle.
    RenderTarget* back_buffer_alias() { return &back_buffer_alias_; }

protected:
    Allocator& allocator() { return allocator_; }

private:
    ProxyAllocator allocator_;
    RenderTarget back_buffer_alias_;
    PodArray<RenderContext*> contexts_;
    PodArray<RenderContext*> free_contexts_;
    Mutex context_lock_;
    PodArray<RenderResourceContext*> resource_contexts_;
    PodArray<RenderResourceContext*> free_resource_contexts_;
    Mutex resource_context_lock_;
    i32 current_swap_chain_ = -1;
};

// The device of a program that runs without rendering: it initialises, presents and executes
// nothing, and gives out no resource contexts, so resource loads record nothing.
class NullRenderDevice final : public RenderDevice {
public:
    bool initialize(const RenderDeviceSettings*) override { return true; }
    void present(i32) override {}
    void dispatch_resource_contexts(u32, RenderResourceContext* const*) override {}
    void dispatch(u32, RenderContext* const*) override {}
    RenderResourceContext* new_resource_context() override { return nullptr; }
    void release_resource_context(RenderResourceContext*) override {}
};

} // namespace korvalin
