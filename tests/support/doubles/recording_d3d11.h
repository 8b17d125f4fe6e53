// RecordingD3D11: a back end of the Direct3D 11 layer for call-level tests. While it lives,
// factories made from then on use it instead of Vulkan.
//
// It keeps real memory (each subresource is a byte array): clears, copies and updates are done on
// the CPU, so what a test reads back through a staging map is what the calls wrote. Every call
// that reaches it is traced as one line ("create_device adapter=0 flags=0x2 levels=b000,a100",
// "present sync=1"), and faults are injected through its public fields: a device at a lower
// feature level, a creation that fails (shaders, states and input layouts too), an occluded window,
// a lost device, a GPU that needs a few polls to pass a fence. Executed draws are also described
// by the state they see (draws), so that two ways of making a frame can be compared.
//
// Thread-safe: the trace and the fields are guarded by one lock, so a device may be made on one
// thread and used on another.
#pragma once

#include "platform/d3d11/backend.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace korvalin::test {

class RecordingD3D11 final : public d3d11::Backend {
public:
    struct Adapter {
        std::string name;
        uint32_t highest_level = d3d11::feature_level::level_11_0;
    };

    RecordingD3D11();
    ~RecordingD3D11() override;
    RecordingD3D11(const RecordingD3D11&) = delete;
    RecordingD3D11& operator=(const RecordingD3D11&) = delete;

    // Set before the factory is made.
    std::vector<Adapter> adapters = {{"recording adapter"}};
    // Faults: a failed result that the next creations return (s_ok for none).
    d3d11::HResult create_device_result = d3d11::s_ok;
    d3d11::HResult create_swap_chain_result = d3d11::s_ok;
    // Shaders; states and input layouts.
    d3d11::HResult create_shader_result = d3d11::s_ok;
    d3d11::HResult create_pipeline_object_result = d3d11::s_ok;
    // The window counts as hidden or minimised while set.
    bool occluded = false;
    // Fences and maps fail with dxgi_error_device_removed while set.
    bool removed = false;
    // A fence is passed only after this many polls of it answered "not yet".
    uint32_t polls_before_done = 0;
    // Called inside every execute, before the records are carried out.
    std::function<void()> during_execute;
    // One line per executed draw or dispatch describing what it saw bound: targets, viewports,
    // states, shaders, and the bytes it read from buffers (by content). Guarded by lock().
    std::vector<std::string> draws;

    std::vector<std::string> calls() const;
    // The calls so far, which are then forgotten.
    std::vector<std::string> take();
    // The calls whose text starts with the prefix.
    std::vector<std::string> calls_starting(const std::string& prefix) const;

    d3d11::HResult create_instance(d3d11::BackendInstance** out) override;

    // For the recording's parts.
    void record(const std::string& call);
    std::mutex& lock() const { return lock_; }

private:
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
};

} // namespace korvalin::test
