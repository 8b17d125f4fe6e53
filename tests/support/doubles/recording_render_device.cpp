#include "tests/support/doubles/recording_render_device.h"

#include "foundation/seam_trace.h"
#include "renderer/render_context.h"

#include <cstring>

namespace korvalin::test {

RenderDevice* RecordingRenderDevice::make(void* user, Allocator& allocator, JobDispatcher*) {
    auto* device = make_object<RecordingRenderDevice>(allocator);
    *static_cast<RecordingRenderDevice**>(user) = device;
    return device;
}

void RecordingRenderDevice::record(std::string line) {
    seam_trace(("RenderDevice::" + line).c_str());
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(std::move(line));
}

std::vector<std::string> RecordingRenderDevice::calls() const {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
}

std::vector<std::string> RecordingRenderDevice::take() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::move(calls_);
}

std::vector<std::string>
RecordingRenderDevice::calls_starting(std::initializer_list<const char*> prefixes) const {
    std::vector<std::string> found;
    for (const std::string& call : calls()) {
        for (const char* prefix : prefixes) {
            if (call.compare(0, std::strlen(prefix), prefix) == 0) {
                found.push_back(call);
                break;
            }
        }
    }
    return found;
}

bool RecordingRenderDevice::initialize(const RenderDeviceSettings*) {
    record("initialize");
    return true;
}

void RecordingRenderDevice::present(i32 swap_chain) {
    record("present " + std::to_string(swap_chain));
}

RenderContext* RecordingRenderDevice::new_context() {
    record("new_context");
    return RenderDevice::new_context();
}

void RecordingRenderDevice::release_context(RenderContext* context) {
    record("release_context");
    RenderDevice::release_context(context);
}

void RecordingRenderDevice::dispatch_resource_contexts(u32 count, RenderResourceContext* const*) {
    record("dispatch_resource_contexts " + std::to_string(count));
}

void RecordingRenderDevice::dispatch(u32 count, RenderContext* const* contexts) {
    u32 entries = 0;
    for (u32 i = 0; i < count; ++i)
        entries += contexts[i]->entries().size();
    record("dispatch " + std::to_string(count) + " " + std::to_string(entries));
}

RenderResourceContext* RecordingRenderDevice::new_resource_context() {
    record("new_resource_context");
    return RenderDevice::new_resource_context();
}

void RecordingRenderDevice::release_resource_context(RenderResourceContext* context) {
    record("release_resource_context");
    RenderDevice::release_resource_context(context);
}

void RecordingRenderDevice::swap_chain_changed(i32 swap_chain) {
    record("swap_chain_changed " + std::to_string(swap_chain));
}

u32 RecordingRenderDevice::create_swap_chain(RenderWindow* window, bool fullscreen_flag) {
    u32 index = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        while (index < swap_chains_.size() && swap_chains_[index])
            ++index;
        if (index == swap_chains_.size())
            swap_chains_.push_back(nullptr);
        swap_chains_[index] = window;
    }
    record("create_swap_chain " + std::to_string(index) + (fullscreen_flag ? " fullscreen" : ""));
    return index;
}

void RecordingRenderDevice::destroy_swap_chain(u32 swap_chain) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (swap_chain < swap_chains_.size())
            swap_chains_[swap_chain] = nullptr;
    }
    record("destroy_swap_chain " + std::to_string(swap_chain));
}

void RecordingRenderDevice::resize_swap_chain(RenderWindow*, u32 width, u32 height) {
    record("resize_swap_chain " + std::to_string(width) + " " + std::to_string(height));
}

void RecordingRenderDevice::set_fullscreen(RenderWindow*, bool fullscreen_flag, u32 output) {
    record("set_fullscreen " + std::to_string(int(fullscreen_flag)) + " " + std::to_string(output));
}

void RecordingRenderDevice::set_resolution(RenderWindow*, u32 width, u32 height) {
    record("set_resolution " + std::to_string(width) + " " + std::to_string(height));
}

void RecordingRenderDevice::set_vsync(u32 swap_chain, bool vsync) {
    record("set_vsync " + std::to_string(swap_chain) + " " + std::to_string(int(vsync)));
}

void RecordingRenderDevice::clear_render_targets() {
    record("clear_render_targets");
}

void RecordingRenderDevice::read_texture(RenderResource*, Allocator*, void**, bool swap_red_blue) {
    record("read_texture " + std::to_string(int(swap_red_blue)));
}

void RecordingRenderDevice::write_texture(RenderResource*, const void*) {
    record("write_texture");
}

GpuFence* RecordingRenderDevice::create_gpu_fence() {
    u64 fence;
    {
        std::lock_guard<std::mutex> hold(lock_);
        fence = next_fence_++;
    }
    record("create_gpu_fence " + std::to_string(fence));
    return reinterpret_cast<GpuFence*>(fence);
}

void RecordingRenderDevice::wait_gpu_fence(GpuFence* fence) {
    record("wait_gpu_fence " + std::to_string(reinterpret_cast<u64>(fence)));
}

bool RecordingRenderDevice::is_occluded(u32 swap_chain) {
    return i32(swap_chain) == occluded.load();
}

bool RecordingRenderDevice::fullscreen_state(bool& fullscreen_flag, RenderWindow* window) {
    std::lock_guard<std::mutex> hold(lock_);
    for (RenderWindow* entry : swap_chains_) {
        if (entry && entry == window) {
            fullscreen_flag = fullscreen.load();
            return true;
        }
    }
    return false;
}

std::vector<std::string> without_context_traffic(const std::vector<std::string>& calls) {
    std::vector<std::string> kept;
    for (const std::string& call : calls) {
        bool traffic = false;
        for (const char* name : {"new_context", "release_context", "new_resource_context",
                                 "release_resource_context", "dispatch_resource_contexts"})
            traffic = traffic || call.find(name) != std::string::npos;
        if (!traffic)
            kept.push_back(call);
    }
    return kept;
}

} // namespace korvalin::test
