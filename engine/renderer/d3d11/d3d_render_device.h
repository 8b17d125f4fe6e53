// D3DRenderDevice: the render device on the platform's graphics layer. It owns the factory, the
// adapter and the output used for exclusive fullscreen, the device and its immediate context,
// one swap chain per window, the resource manager and the executor of the immediate context.
//
// The render interface makes it on the main thread when rendering is on and destroys it there;
// everything else runs on the render thread, one command at a time, except output and
// fill_render_caps, which the main thread calls after a flush. No lock of its own.
//
// Failure: a device that cannot be made makes initialize answer false and keep the reason
// (initialize_failure); one below the lowest feature level asked for ends the process. A swap
// chain that cannot be made is logged, and its window keeps its index without one: presents,
// resizes, fullscreen changes and world rendering pass it over. A GPU-fence wait whose device is
// lost ends, logged. A parallel dispatch that cannot get a deferred context runs on the immediate
// context instead.
//
// Render contexts run on the immediate context, or, with the render cap "use_deferred_contexts",
// in batches that job threads record on deferred contexts ("parallel_dispatch_job") and that the
// render thread plays back in batch order; the batches' executors, each with its deferred
// context, are kept for the next dispatch.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/threads/mutex.h"
#include "platform/d3d11/d3d11.h"
#include "platform/nvapi/stereo.h"
#include "renderer/device/render_context.h"
#include "renderer/device/render_device.h"

namespace korvalin {

class D3DRenderContextExecutor;
class D3DResourceManager;
class JobDispatcher;
class RenderSettings;

// The name of a feature level ("DX10_0"); empty for levels without one.
const char* feature_level_name(u32 level);

class D3DRenderDevice final : public RenderDevice {
public:
    explicit D3DRenderDevice(JobDispatcher* jobs);
    ~D3DRenderDevice() override;

    bool initialize(const RenderDeviceSettings* settings) override;
    const char* initialize_failure() const override { return failure_; }
    void present(i32 swap_chain) override;
    void dispatch_resource_contexts(u32 count, RenderResourceContext* const* contexts) override;
    void dispatch(u32 count, RenderContext* const* contexts) override;

    u32 create_swap_chain(RenderWindow* window, bool fullscreen) override;
    void destroy_swap_chain(u32 swap_chain) override;
    void resize_swap_chain(RenderWindow* window, u32 width, u32 height) override;
    // Places the swap chain on the output; the window itself is placed by the main thread.
    void set_fullscreen(RenderWindow* window, bool fullscreen, u32 output) override;
    // Asks the swap chain for a target of that size; the window is sized by the main thread, and
    // the buffers follow when it reports its new size.
    void set_resolution(RenderWindow* window, u32 width, u32 height) override;
    void set_vsync(u32 swap_chain, bool vsync) override;
    void clear_render_targets() override;
    // Render targets (kinds 1 to 3). *pixels becomes null when the resource has no texture.
    void read_texture(RenderResource* resource, Allocator* allocator, void** pixels,
                      bool swap_red_blue) override;
    // The caller's pixels are read, never changed.
    void write_texture(RenderResource* resource, const void* pixels) override;
    GpuFence* create_gpu_fence() override;
    void wait_gpu_fence(GpuFence* fence) override;
    // Also true for a window whose swap chain could not be made.
    bool is_occluded(u32 swap_chain) override;
    bool fullscreen_state(bool& fullscreen, RenderWindow* window) override;

    // The window's swap chain, null when it has none.
    d3d11::SwapChain* swap_chain(RenderWindow* window);
    // Output number index of the device's adapter, null when it has fewer.
    d3d11::Ref<d3d11::Output> output(u32 index);
    // "feature_level" when the caps hold it empty, and "nv_stereo", when the caps hold them.
    void fill_render_caps(RenderSettings& caps) override;
    bool has_output(u32 output) override { return bool(this->output(output)); }

    // The swap-chain entries, in use or not (their indices are the swap-chain indices).
    u32 swap_chain_count() const { return swap_chains_.size(); }
    u32 device_feature_level() const { return feature_level_; }
    d3d11::Device* device() const { return device_.get(); }
    D3DResourceManager& resource_manager() { return *resources_; }
    // Runs entries already sorted by key, on the immediate context or, with the cap
    // "use_deferred_contexts", in parallel batches; dispatch gathers and sorts, then calls it.
    void execute_sorted(u32 count, const SortEntry* entries);
    // The executor of the immediate context (null before initialize).
    D3DRenderContextExecutor* executor() const { return executor_; }
    // Held by batch executors around the buffer updates they send through the immediate context.
    Mutex& immediate_update_lock() { return immediate_update_lock_; }
    // Deferred contexts kept for the next parallel dispatch (one per kept batch executor).
    u32 free_deferred_contexts() const { return batch_executors_.size(); }

private:
    struct SwapChainEntry {
        RenderWindow* window = nullptr;
        d3d11::Ref<d3d11::SwapChain> swap_chain;
        // From the device allocator; null when the swap chain could not be made.
        BackBufferTarget* back_buffer = nullptr;
        bool in_use = false;
        // The last present answered that nothing could be shown.
        bool occluded = false;
    };

    // The entry of a window that has a swap chain, or null.
    SwapChainEntry* entry_of(RenderWindow* window);
    i32 index_of(const SwapChainEntry& entry) const { return i32(&entry - swap_chains_.begin()); }
    void choose_adapter(const RenderDeviceSettings& settings);
    // The parallel path of dispatch over the sorted entries; false when no deferred context
    // could be had (nothing ran).
    bool dispatch_deferred(u32 count, const SortEntry* entries);
    void release_batch_executors();

    ProxyAllocator allocator_;
    JobDispatcher* jobs_;
    d3d11::Ref<d3d11::Factory> factory_;
    d3d11::Ref<d3d11::Output> fullscreen_output_;
    d3d11::Ref<d3d11::Adapter> adapter_;
    d3d11::AdapterDesc adapter_desc_;
    u32 feature_level_ = 0;
    bool vsync_ = false;
    bool stereo_available_ = false;
    nvapi::StereoHandle stereo_handle_ = nullptr;
    d3d11::Ref<d3d11::Device> device_;
    d3d11::Ref<d3d11::DeviceContext> context_;
    D3DRenderContextExecutor* executor_ = nullptr;
    u32 sample_count_ = 1;
    u32 sample_quality_ = 0;
    Array<SwapChainEntry> swap_chains_;
    D3DResourceManager* resources_ = nullptr;
    // Batch b of a parallel dispatch runs on executor b; each holds a reference to its context.
    PodArray<D3DRenderContextExecutor*> batch_executors_;
    PodArray<SortEntry> sort_entries_;
    Mutex immediate_update_lock_;
    char failure_[160] = {};
};

} // namespace korvalin
