// Stands in for DXGI's factory, adapters and outputs.
//
// A factory lists the back end's adapters (Vulkan physical devices: GPUs first, software
// rasterisers last) and gives each adapter the outputs of the window layer's desktop adapter of
// the same number, read once when the factory is made (a test installs a fake desktop first).
// It makes swap chains for devices.
//
// Reference counted: an adapter holds its factory, an output its adapter. Adapters and outputs
// answer from any thread. create_factory and create_swap_chain may be called from any thread;
// the desktop is read by create_factory, so make factories on the window layer's thread.
#pragma once

#include "platform/d3d11/types.h"
#include "platform/d3d11/unknown.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvalin::d3d11 {

class Adapter;
class BackendInstance;
class Device;
class Output;
class SwapChain;

class Factory final : public Unknown {
public:
    // dxgi_error_not_found past the last adapter (out becomes null).
    HResult enum_adapters(uint32_t index, Adapter** out);
    // e_invalid_arg (out null) for a missing device or window, or a description the layer cannot
    // make: buffer count 1 to 16, one sample, an 8-bit RGBA or BGRA format.
    HResult create_swap_chain(Device* device, const SwapChainDesc* desc, SwapChain** out);
    // The platform lets the factory watch the window's keys; here the window layer owns them.
    HResult make_window_association(uint64_t window, uint32_t flags);

    BackendInstance& backend() { return *instance_; }

    struct OutputRecord {
        std::string name;
        int32_t desktop[4];
        std::vector<ModeDesc> modes; // as the desktop lists them, refresh rates included
    };
    // The desktop's outputs of adapter number adapter, as read at creation.
    const std::vector<OutputRecord>& outputs(uint32_t adapter) const;

private:
    friend HResult create_factory(Factory** out);
    explicit Factory(BackendInstance* instance);
    ~Factory() override;

    std::unique_ptr<BackendInstance> instance_;
    std::vector<std::vector<OutputRecord>> outputs_;
};

HResult create_factory(Factory** out);

// An adapter hands out one object per output, so outputs compare by pointer as the platform's
// do.
class Adapter final : public Unknown {
public:
    HResult get_desc(AdapterDesc* out);
    // dxgi_error_not_found past the last output.
    HResult enum_outputs(uint32_t index, Output** out);
    HResult get_parent(Factory** out);

    Factory& factory() { return *factory_; }
    uint32_t number() const { return number_; }

private:
    friend class Factory;
    friend class Output;
    Adapter(Factory* factory, uint32_t number);
    ~Adapter() override;

    Factory* factory_;
    uint32_t number_;
    // The outputs alive now, not held: an output leaves the list before it goes.
    std::mutex outputs_lock_;
    std::vector<Output*> outputs_;
};

class Output final : public Unknown {
public:
    uint32_t add_ref() override;
    uint32_t release() override;

    HResult get_desc(OutputDesc* out);
    // With modes null, count receives the number of modes; else up to *count modes are written
    // and dxgi_error_more_data tells that there were more. Modes are listed for the 8-bit RGBA and
    // BGRA formats; other formats list none.
    HResult get_display_mode_list(Format format, uint32_t flags, uint32_t* count, ModeDesc* modes);

    Adapter& adapter() { return *adapter_; }
    uint32_t number() const { return number_; }

private:
    friend class Adapter;
    Output(Adapter* adapter, uint32_t number);
    ~Output() override;

    Adapter* adapter_;
    uint32_t number_;
    uint32_t references_ = 1; // under the adapter's outputs lock
};

} // namespace korvalin::d3d11
