// RecordingRenderDevice: a render device that draws nothing and writes every operation the
// render thread asks of it into a journal, one line each ("initialize", "create_swap_chain 0",
// "present 0", "dispatch 2", "create_gpu_fence 3", "wait_gpu_fence 1"), so that a test sees
// which commands reached the device and in which order. Executing resource contexts also writes
// one line per resource command, after the dispatch line: "create_texture 0x00000003",
// "destroy_render_target 0x01000000". Contexts come from the device pools as in any device.
// Swap chains get the first free index and a back buffer of back_buffer_width by
// back_buffer_height, added and released through the device base as a platform device does;
// fences are numbered from 1.
//
// Install it through RenderServices: make_device = RecordingRenderDevice::make, with
// make_device_user the address of a RecordingRenderDevice* that receives the device. The render
// interface owns and destroys it; a test that reads what shutdown asked of the device names a
// journal for it to leave its last lines in. The journal may be written and read from any thread.
#pragma once

#include "renderer/device/render_device.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvalin {
class JobDispatcher;
}

namespace korvalin::test {

class RecordingRenderDevice final : public RenderDevice {
public:
    // user: a RecordingRenderDevice** that receives the new device.
    static RenderDevice* make(void* user, Allocator& allocator, JobDispatcher* jobs);
    ~RecordingRenderDevice() override;

    // The lines so far; take also forgets them.
    std::vector<std::string> calls() const;
    std::vector<std::string> take();
    // The lines that start with one of the prefixes, in order.
    std::vector<std::string> calls_starting(std::initializer_list<const char*> prefixes) const;

    // What fullscreen_state answers for a window with a swap chain.
    std::atomic<bool> fullscreen{false};
    // A swap chain that presents report as occluded; -1 for none.
    std::atomic<i32> occluded{-1};
    // Outputs 0 to output_count - 1 exist.
    std::atomic<u32> output_count{1};
    // The size of the back buffers of swap chains made from now on.
    std::atomic<u32> back_buffer_width{0};
    std::atomic<u32> back_buffer_height{0};
    // Called on the render thread with each render context the device is given to execute, for
    // tests that look at what the context's commands point at while it runs. Set it before the
    // commands are posted.
    std::function<void(RenderContext& context)> on_dispatch;
    // Where the lines not yet taken go when the device is destroyed; null: nowhere. Set it on the
    // main thread while the render thread is idle.
    std::vector<std::string>* last_calls = nullptr;
    // The back buffer of a swap chain; null when it has none. Render thread, or after a flush.
    BackBufferTarget* back_buffer(u32 swap_chain);

    bool initialize(const RenderDeviceSettings* settings) override;
    void present(i32 swap_chain) override;
    RenderContext* new_context() override;
    void release_context(RenderContext* context) override;
    void dispatch_resource_contexts(u32 count, RenderResourceContext* const* contexts) override;
    void dispatch(u32 count, RenderContext* const* contexts) override;
    RenderResourceContext* new_resource_context() override;
    void release_resource_context(RenderResourceContext* context) override;
    void swap_chain_changed(i32 swap_chain) override;

    u32 create_swap_chain(RenderWindow* window, bool fullscreen) override;
    void destroy_swap_chain(u32 swap_chain) override;
    void resize_swap_chain(RenderWindow* window, u32 width, u32 height) override;
    void set_fullscreen(RenderWindow* window, bool fullscreen, u32 output) override;
    void set_resolution(RenderWindow* window, u32 width, u32 height) override;
    void set_vsync(u32 swap_chain, bool vsync) override;
    void clear_render_targets() override;
    void read_texture(RenderResource* resource, Allocator* allocator, void** pixels,
                      bool swap_red_blue) override;
    void write_texture(RenderResource* resource, const void* pixels) override;
    GpuFence* create_gpu_fence() override;
    void wait_gpu_fence(GpuFence* fence) override;
    bool is_occluded(u32 swap_chain) override;
    bool fullscreen_state(bool& fullscreen, RenderWindow* window) override;
    bool has_output(u32 output) override { return output < output_count; }

private:
    void record(std::string line);

    mutable std::mutex lock_;
    std::vector<std::string> calls_;
    struct SwapChain {
        RenderWindow* window = nullptr;
        std::unique_ptr<BackBufferTarget> back_buffer;
    };
    std::vector<SwapChain> swap_chains_;
    u64 next_fence_ = 1;
};

// The calls without the traffic of the device's context pools (taking, giving back and executing
// resource contexts and their commands, which every resource load and swap chain makes), for
// tests that follow the frame.
std::vector<std::string> without_context_traffic(const std::vector<std::string>& calls);

} // namespace korvalin::test
