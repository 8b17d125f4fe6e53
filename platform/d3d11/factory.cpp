/*
 * Makes the factory and, through it, the adapters, their outputs and the swap chains.
 * create_factory opens an instance of the installed back end, or of Vulkan when none is installed,
 * and the Factory copies the desktop's adapters, outputs and modes once. Adapter and Output hold
 * only an index and look their data up in that copy. An Output holds a reference on its Adapter,
 * and an Adapter on its Factory, so the copy outlives whoever reads it. Live outputs are listed in
 * their adapter, whose lock also guards their reference counts.
 */
#include "platform/d3d11/factory.h"

#include "platform/d3d11/backend.h"
#include "platform/d3d11/device.h"
#include "platform/d3d11/device_context.h"
#include "platform/d3d11/messages.h"
#include "platform/d3d11/resources.h"
#include "platform/d3d11/swap_chain.h"
#include "platform/window/desktop.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace korvalin::d3d11 {

namespace {

// Guards the pointer alone. set_backend takes no ownership and current_backend returns its
// reference after unlocking, so an installed back end must outlive its use; installing null brings
// Vulkan back.
std::mutex backend_lock;
Backend* installed_backend = nullptr;

// The formats whose display modes outputs list and that swap chains are made in.
bool presentable(Format format) {
    switch (format) {
    case Format::r8g8b8a8_unorm:
    case Format::r8g8b8a8_unorm_srgb:
    case Format::b8g8r8a8_unorm:
    case Format::b8g8r8a8_unorm_srgb:
        return true;
    default:
        return false;
    }
}

void copy_text(char* to, size_t capacity, const std::string& text) {
    // One byte is kept for the closing zero, so capacity must be at least 1: with 32, a name of 40
    // characters is cut to 31.
    size_t n = std::min(capacity - 1, text.size());
    std::memcpy(to, text.data(), n);
    to[n] = 0;
}

} // namespace

Texture2DDesc swap_chain_buffer_desc(const SwapChainDesc& desc) {
    // The size is copied as it stands, so a zero width or height must be replaced first, as
    // create_swap_chain does.
    Texture2DDesc buffer;
    buffer.Width = desc.BufferDesc.Width;
    buffer.Height = desc.BufferDesc.Height;
    buffer.Format = desc.BufferDesc.Format;
    buffer.BindFlags = bind::render_target;
    if (desc.BufferUsage & dxgi_usage::shader_input)
        buffer.BindFlags |= bind::shader_resource;
    return buffer;
}

void set_backend(Backend* backend) {
    std::lock_guard guard(backend_lock);
    installed_backend = backend;
}

Backend& current_backend() {
    std::lock_guard guard(backend_lock);
    return installed_backend ? *installed_backend : vulkan_backend();
}

HResult create_factory(Factory** out) {
    if (!out)
        return e_invalid_arg;
    *out = nullptr;
    BackendInstance* instance = nullptr;
    HResult result = current_backend().create_instance(&instance);
    if (failed(result))
        return result;
    *out = new Factory(instance);
    return s_ok;
}

Factory::Factory(BackendInstance* instance) : instance_(instance) {
    // The position in outputs_ is the adapter number that outputs() is asked for. Modes are stored
    // without a format, since get_display_mode_list puts in the one its caller names.
    for (const window::DisplayAdapter& adapter : window::desktop().adapters) {
        std::vector<OutputRecord>& outputs = outputs_.emplace_back();
        for (const window::DisplayOutput& output : adapter.outputs) {
            OutputRecord record{output.name,
                                {output.desktop.left, output.desktop.top, output.desktop.right,
                                 output.desktop.bottom},
                                {}};
            for (const window::DisplayMode& mode : output.modes)
                record.modes.push_back({mode.width,
                                        mode.height,
                                        {mode.refresh_numerator, mode.refresh_denominator},
                                        Format::unknown});
            outputs.push_back(std::move(record));
        }
    }
}

Factory::~Factory() = default;

const std::vector<Factory::OutputRecord>& Factory::outputs(uint32_t adapter) const {
    // Static, so that the reference returned for an adapter without a record stays valid.
    static const std::vector<OutputRecord> none;
    return adapter < outputs_.size() ? outputs_[adapter] : none;
}

HResult Factory::enum_adapters(uint32_t index, Adapter** out) {
    if (!out)
        return e_invalid_arg;
    *out = nullptr;
    if (index >= instance_->adapter_count())
        return dxgi_error_not_found;
    *out = new Adapter(this, index);
    return s_ok;
}

HResult Factory::make_window_association(uint64_t, uint32_t) {
    return s_ok;
}

HResult Factory::create_swap_chain(Device* device, const SwapChainDesc* desc, SwapChain** out) {
    if (!out)
        return e_invalid_arg;
    *out = nullptr;
    window::SurfaceState surface;
    if (!device || !desc || !window::surface_state(desc->OutputWindow, surface)) {
        report("create_swap_chain: a device and a top-level window are needed");
        return e_invalid_arg;
    }
    SwapChainDesc complete = *desc;
    if (complete.BufferCount < 1 || complete.BufferCount > 16 || complete.SampleDesc.Count != 1 ||
        complete.SampleDesc.Quality != 0 || !presentable(complete.BufferDesc.Format)) {
        report("create_swap_chain: %u buffers of format %u with %u samples cannot be made",
               complete.BufferCount, uint32_t(complete.BufferDesc.Format),
               complete.SampleDesc.Count);
        return e_invalid_arg;
    }
    // A zero size takes the window's, and at least 1, so a window with no area still gives a
    // buffer that can be made.
    if (complete.BufferDesc.Width == 0)
        complete.BufferDesc.Width = uint32_t(std::max(1, surface.width));
    if (complete.BufferDesc.Height == 0)
        complete.BufferDesc.Height = uint32_t(std::max(1, surface.height));

    Texture2DDesc buffer_desc = swap_chain_buffer_desc(complete);
    // One texture is made whatever BufferCount says. Ref holds it until detach hands it to the
    // SwapChain, so it is released if the back end fails in between.
    Ref<Texture2D> buffer;
    HResult result = device->create_texture_2d(&buffer_desc, nullptr, buffer.put());
    if (failed(result))
        return result;
    BackendSwapChain* backend = nullptr;
    result = device->backend().create_swap_chain(complete, &backend);
    if (failed(result))
        return result;
    *out = new SwapChain(this, device, complete, buffer.detach(), backend);
    return s_ok;
}

Adapter::Adapter(Factory* factory, uint32_t number) : factory_(factory), number_(number) {
    factory_->add_ref();
}

Adapter::~Adapter() {
    factory_->release();
}

HResult Adapter::get_desc(AdapterDesc* out) {
    if (!out)
        return e_invalid_arg;
    return factory_->backend().adapter_desc(number_, *out);
}

HResult Adapter::enum_outputs(uint32_t index, Output** out) {
    if (!out)
        return e_invalid_arg;
    *out = nullptr;
    if (index >= factory_->outputs(number_).size())
        return dxgi_error_not_found;
    // Looking up and adding happen under one lock, so two callers asking for the same index get
    // the same Output. The count is raised directly because add_ref would take this lock again.
    std::lock_guard guard(outputs_lock_);
    for (Output* output : outputs_)
        if (output->number_ == index) {
            ++output->references_;
            *out = output;
            return s_ok;
        }
    *out = new Output(this, index);
    outputs_.push_back(*out);
    return s_ok;
}

HResult Adapter::get_parent(Factory** out) {
    if (!out)
        return e_invalid_arg;
    hand_out(factory_, out);
    return s_ok;
}

Output::Output(Adapter* adapter, uint32_t number) : adapter_(adapter), number_(number) {
    adapter_->add_ref();
}

Output::~Output() {
    adapter_->release();
}

uint32_t Output::add_ref() {
    std::lock_guard guard(adapter_->outputs_lock_);
    return ++references_;
}

uint32_t Output::release() {
    uint32_t left;
    {
        // Reaching zero and leaving the list are one locked step, so enum_outputs cannot hand out
        // an output that is about to go. The delete waits until the lock is released: the
        // destructor releases the adapter, which may destroy the lock itself.
        std::lock_guard guard(adapter_->outputs_lock_);
        left = --references_;
        if (left == 0)
            std::erase(adapter_->outputs_, this);
    }
    if (left == 0)
        delete this;
    return left;
}

HResult Output::get_desc(OutputDesc* out) {
    if (!out)
        return e_invalid_arg;
    // enum_outputs has checked number_ against this same list, so it is in range.
    const Factory::OutputRecord& record = adapter_->factory().outputs(adapter_->number())[number_];
    *out = OutputDesc{};
    copy_text(out->DeviceName, sizeof out->DeviceName, record.name);
    std::memcpy(out->DesktopCoordinates, record.desktop, sizeof record.desktop);
    return s_ok;
}

HResult Output::get_display_mode_list(Format format, uint32_t, uint32_t* count, ModeDesc* modes) {
    if (!count)
        return e_invalid_arg;
    const Factory::OutputRecord& record = adapter_->factory().outputs(adapter_->number())[number_];
    uint32_t available = presentable(format) ? uint32_t(record.modes.size()) : 0;
    if (!modes) {
        *count = available;
        return s_ok;
    }
    // Callers first pass null modes to learn the count, then an array of that size. With 10 modes
    // and room for 4, 4 are written, count stays 4 and dxgi_error_more_data tells of the rest.
    uint32_t written = std::min(*count, available);
    for (uint32_t i = 0; i < written; ++i) {
        modes[i] = record.modes[i];
        modes[i].Format = format;
    }
    *count = written;
    return written < available ? dxgi_error_more_data : s_ok;
}

} // namespace korvalin::d3d11
