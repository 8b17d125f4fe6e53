/*
 * Creates the device and the objects whose creation is simple enough to check in one place.
 * create_device picks an adapter, asks its back end for a BackendDevice at one of the requested
 * feature levels and wraps both in a Device with its immediate context. The creation methods clear
 * the out pointer, check what they are given and only then construct the object. Lifetime runs one
 * way: views hold their resource, children hold the device, and the device holds its adapter. The
 * device also keeps the memory of emptied command streams, under a lock, for later recordings.
 */
#include "platform/d3d11/device.h"

#include "platform/d3d11/backend.h"
#include "platform/d3d11/device_context.h"
#include "platform/d3d11/factory.h"
#include "platform/d3d11/formats.h"
#include "platform/d3d11/messages.h"
#include "platform/d3d11/resources.h"

#include <algorithm>

namespace korvalin::d3d11 {

namespace {

constexpr uint32_t max_texture_size = 16384;
constexpr uint32_t max_array_size = 2048;
// Serves twice: as the list requested when the caller passes none, highest level first, and as the
// set of values known_level accepts. Adding an entry therefore changes both the default request
// and the validation.
constexpr uint32_t default_levels[] = {
    feature_level::level_11_0, feature_level::level_10_1, feature_level::level_10_0,
    feature_level::level_9_3,  feature_level::level_9_2,  feature_level::level_9_1,
};

bool known_level(uint32_t level) {
    return std::find(std::begin(default_levels), std::end(default_levels), level) !=
           std::end(default_levels);
}

// Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, while 6 & 5 is 4.
// Zero would pass that test too, so it is refused first.
bool power_of_two(uint32_t value) {
    return value && !(value & (value - 1));
}

// The platform's rules for a 2D texture; the text says which one a description breaks.
const char* texture_2d_fault(const Texture2DDesc& desc, const SubresourceData* initial) {
    // The tests below read the format's flags through this pointer, so an unknown format has to
    // end the check here.
    const FormatInfo* format = format_info(desc.Format);
    if (!format)
        return "unknown format";
    if (desc.Width < 1 || desc.Height < 1 || desc.Width > max_texture_size ||
        desc.Height > max_texture_size)
        return "size out of range";
    if (desc.ArraySize < 1 || desc.ArraySize > max_array_size)
        return "array size out of range";
    // MipLevels is never 0 when it gets here through create_texture_2d, which has already replaced
    // 0 by the full chain. Other code divides by MipLevels to find a subresource's level, so that
    // replacement must stay ahead of this check.
    if (desc.MipLevels > full_mip_count(desc.Width, desc.Height))
        return "more mip levels than the size has";
    // Only the top level has to be made of whole 4 x 4 blocks. The smaller levels of a valid
    // texture may still end in part of a block: an 8 x 8 texture has levels of 2 x 2 and 1 x 1.
    if ((format->flags & format_flag::block_compressed) &&
        (desc.Width % 4 != 0 || desc.Height % 4 != 0))
        return "block-compressed size not a multiple of 4";
    uint32_t samples = desc.SampleDesc.Count;
    if (!power_of_two(samples) || samples > 32 || desc.SampleDesc.Quality != 0)
        return "sample count or quality out of range";
    // A multisampled texture has exactly one level. A caller who passed 0 levels still gets
    // through, because create_texture_2d turns 0 into 1 when the sample count is above 1.
    if (samples > 1 && (desc.MipLevels != 1 || desc.Usage != Usage::default_usage ||
                        (desc.BindFlags & bind::unordered_access)))
        return "multisampled texture with mips, a CPU usage or unordered access";
    constexpr uint32_t texture_binds =
        bind::shader_resource | bind::render_target | bind::depth_stencil | bind::unordered_access;
    if (desc.BindFlags & ~texture_binds)
        return "bind flags a texture cannot have";
    if (desc.CPUAccessFlags & ~(cpu_access::read | cpu_access::write))
        return "unknown CPU access flags";
    if ((desc.BindFlags & bind::depth_stencil) &&
        (!has_depth_member(desc.Format) ||
         (desc.BindFlags & (bind::render_target | bind::unordered_access))))
        return "depth-stencil binding of a format without depth, or with colour bindings";
    if ((desc.BindFlags & (bind::render_target | bind::unordered_access)) &&
        (format->flags & format_flag::depth))
        return "colour binding of a depth format";
    if ((desc.BindFlags & (bind::render_target | bind::unordered_access | bind::depth_stencil)) &&
        (format->flags & format_flag::block_compressed))
        return "block-compressed formats are shader resources only";
    // Each usage fixes who may touch the memory, so each has its own rule for CPU access and
    // bindings. Immutable content can only come from the initial data, which is why a null initial
    // is a fault there and nowhere else.
    switch (desc.Usage) {
    case Usage::default_usage:
        if (desc.CPUAccessFlags)
            return "default usage with CPU access";
        break;
    case Usage::immutable:
        if (!initial || desc.CPUAccessFlags ||
            (desc.BindFlags & (bind::render_target | bind::depth_stencil | bind::unordered_access)))
            return "immutable texture without initial data, or with CPU access or output bindings";
        break;
    case Usage::dynamic:
        if (desc.CPUAccessFlags != cpu_access::write || desc.MipLevels != 1 ||
            desc.ArraySize != 1 ||
            (desc.BindFlags & (bind::render_target | bind::depth_stencil | bind::unordered_access)))
            return "dynamic texture not a single level written by the CPU and read by shaders";
        break;
    case Usage::staging:
        if (desc.BindFlags || !desc.CPUAccessFlags)
            return "staging texture with bindings or without CPU access";
        break;
    default:
        return "unknown usage";
    }
    if (desc.MiscFlags & ~(resource_misc::generate_mips | resource_misc::texture_cube))
        return "unknown misc flags";
    // A level count of 1 leaves nothing to generate. Since 0 has been expanded by now, a 1 x 1
    // texture asked for with 0 levels is refused here as well.
    if ((desc.MiscFlags & resource_misc::generate_mips) &&
        ((desc.BindFlags & (bind::render_target | bind::shader_resource)) !=
             (bind::render_target | bind::shader_resource) ||
         desc.MipLevels == 1))
        return "mip generation without render-target and shader bindings or levels to fill";
    // Six slices make one cube, so an array size of 12 is two cubes and 8 is refused.
    if ((desc.MiscFlags & resource_misc::texture_cube) &&
        (desc.ArraySize % 6 != 0 || desc.Width != desc.Height))
        return "cube texture not square or not a multiple of 6 faces";
    if (initial) {
        // One entry per subresource, running through the levels of one array slice before the next
        // slice. The product stays small, as both factors were bounded above.
        uint32_t count = desc.MipLevels * desc.ArraySize;
        for (uint32_t i = 0; i < count; ++i) {
            // With 3 levels and 2 slices, entry 4 is level 1 of slice 1, since 4 % 3 is 1. For a
            // texture 16 texels wide its rows hold 8 texels, and the pitch must cover at least
            // those.
            uint32_t level = i % desc.MipLevels;
            uint32_t width = std::max(1u, desc.Width >> level);
            if (!initial[i].pSysMem || initial[i].SysMemPitch < row_bytes(desc.Format, width))
                return "initial data missing or with a row pitch below the row's size";
        }
    }
    return nullptr;
}

// Checks a view description and completes it in place: an unknown format becomes the texture's
// own, and fields the view dimension ignores get fixed values. The caller must use the description
// after this call, not the one it passed in. Returns null when the view is valid, otherwise the
// text of the broken rule.
const char* render_target_view_fault(const Resource& resource, RenderTargetViewDesc& desc) {
    const Texture2DDesc& texture = resource.texture_2d_desc();
    bool volume = resource.get_type() == ResourceDimension::texture_3d;
    if (resource.get_type() != ResourceDimension::texture_2d && !volume)
        return "not a texture";
    // Both sides have to agree: a volume needs the 3D dimension, and that dimension needs a
    // volume. The cast to Texture3D further down relies on this test.
    if (volume != (desc.ViewDimension == RtvDimension::texture_3d))
        return "3D view of a resource that is not a volume, or a volume viewed otherwise";
    if (!(texture.BindFlags & bind::render_target))
        return "resource not bound as a render target";
    // The inherited format goes through the same test as a given one, so a typeless texture needs
    // an explicit typed format here.
    if (desc.Format == Format::unknown)
        desc.Format = texture.Format;
    const FormatInfo* format = format_info(desc.Format);
    if (!format || (format->flags & (format_flag::typeless | format_flag::depth)) ||
        !view_format_fits(texture.Format, desc.Format))
        return "view format does not fit the resource";
    if (desc.MipSlice >= texture.MipLevels)
        return "mip slice out of range";
    bool multisampled = texture.SampleDesc.Count > 1;
    switch (desc.ViewDimension) {
    case RtvDimension::texture_2d:
        if (multisampled)
            return "2D view of a multisampled texture";
        // A plain 2D view means slice 0 alone, so whatever the caller left in the slice fields is
        // overwritten rather than reported.
        desc.FirstArraySlice = 0;
        desc.ArraySize = 1;
        break;
    case RtvDimension::texture_2d_array:
        if (multisampled || desc.ArraySize < 1 ||
            desc.FirstArraySlice + desc.ArraySize > texture.ArraySize)
            return "array slices out of range";
        break;
    case RtvDimension::texture_2d_ms:
        if (!multisampled)
            return "multisampled view of a single-sampled texture";
        desc.MipSlice = desc.FirstArraySlice = 0;
        desc.ArraySize = 1;
        break;
    case RtvDimension::texture_3d: {
        if (desc.MipSlice >= texture.MipLevels)
            return "mip slice out of range";
        // A volume halves its depth with each level, down to 1: a depth of 32 at mip 2 leaves 8
        // slices to choose from.
        uint32_t depth = std::max(
            1u, static_cast<const Texture3D&>(resource).texture_3d_desc().Depth >> desc.MipSlice);
        // All bits set asks for every slice from the first one on. With 8 slices and a first slice
        // of 3 this becomes 5. A first slice at or past the end gives 0, which the next test
        // refuses.
        if (desc.ArraySize == 0xFFFFFFFFu)
            desc.ArraySize = desc.FirstArraySlice < depth ? depth - desc.FirstArraySlice : 0;
        // The sum is taken in 64 bits so that a huge first slice cannot wrap round to a small
        // number and pass.
        if (desc.ArraySize < 1 || uint64_t(desc.FirstArraySlice) + desc.ArraySize > depth)
            return "depth slices out of range";
        break;
    }
    case RtvDimension::texture_2d_ms_array:
        if (!multisampled || desc.ArraySize < 1 ||
            desc.FirstArraySlice + desc.ArraySize > texture.ArraySize)
            return "multisampled array slices out of range";
        desc.MipSlice = 0;
        break;
    default:
        return "unknown view dimension";
    }
    return nullptr;
}

} // namespace

HResult create_device(Adapter* adapter, DriverType driver_type, void* software, uint32_t flags,
                      const uint32_t* levels, uint32_t level_count, uint32_t sdk, Device** device,
                      uint32_t* level, DeviceContext** context) {
    // The out values are cleared before any check, so every failing return below leaves them null
    // or zero.
    if (device)
        *device = nullptr;
    if (level)
        *level = 0;
    if (context)
        *context = nullptr;
    // Naming an adapter and naming a driver type exclude each other: a given adapter goes with
    // unknown, and no adapter goes with hardware.
    bool adapter_fits =
        adapter ? driver_type == DriverType::unknown : driver_type == DriverType::hardware;
    if (!adapter_fits || software || sdk != sdk_version ||
        (flags & ~(create_device_flag::single_threaded | create_device_flag::debug)))
        return e_invalid_arg;
    if (!levels) {
        levels = default_levels;
        level_count = uint32_t(std::size(default_levels));
    }
    // all_of is true for an empty range, so a count of 0 needs its own test. One unknown level
    // fails the whole list, even when others in it are known.
    if (level_count == 0 || !std::all_of(levels, levels + level_count, known_level))
        return e_invalid_arg;

    Ref<Adapter> chosen(adapter);
    if (!adapter) {
        // This reference to the factory ends with the block, yet the factory is reached again
        // through the chosen adapter below. The code relies on an adapter keeping its factory
        // usable.
        Ref<Factory> factory;
        HResult result = create_factory(factory.put());
        if (failed(result))
            return result;
        result = factory->enum_adapters(0, chosen.put());
        if (failed(result))
            return dxgi_error_unsupported;
    }
    uint32_t obtained = 0;
    BackendDevice* backend = nullptr;
    // The back end writes the level it settled on into obtained. The raw pointer it returns is
    // owned by nobody until the Device constructor puts it into a unique_ptr, so nothing that can
    // fail belongs between the two.
    HResult result = chosen->factory().backend().create_device(chosen->number(), flags, levels,
                                                               level_count, obtained, &backend);
    if (failed(result))
        return result;
    Device* made = new Device(chosen.get(), flags, obtained, backend);
    if (level)
        *level = obtained;
    if (context)
        made->get_immediate_context(context);
    // The new device starts with one reference, which goes to the caller. Without a device pointer
    // that reference is dropped: a context handed out above then keeps the device alive, and if
    // neither was asked for the call has only tested creation.
    if (device)
        *device = made;
    else
        made->release();
    return s_ok;
}

// The immediate context gets a plain pointer back to the device and takes no reference. A counted
// one would form a cycle, and the device could never reach zero.
Device::Device(Adapter* adapter, uint32_t flags, uint32_t feature_level, BackendDevice* backend)
    : adapter_(adapter), flags_(flags), feature_level_(feature_level), backend_(backend) {
    adapter_->add_ref();
    immediate_ = new DeviceContext(this, ContextType::immediate);
}

Device::~Device() {
    // Every child held this device, so nothing refers to the back end any more.
    delete immediate_;
    // Reset by hand because a member would otherwise be destroyed after this body, when the
    // adapter reference is already gone.
    backend_.reset();
    adapter_->release();
}

namespace {
// Memory of this many recordings is kept: about one per deferred context a frame finishes.
constexpr size_t kept_stream_count = 32;
} // namespace

void Device::keep_stream_memory(CommandStream& stream) {
    std::lock_guard guard(kept_streams_lock_);
    // When the store is full the stream simply keeps its memory, and its owner frees it as usual.
    // The limit bounds how much memory idle recordings can pin.
    if (kept_streams_.size() >= kept_stream_count)
        return;
    auto kept = std::make_unique<CommandStream>();
    kept->take(stream);
    kept_streams_.push_back(std::move(kept));
}

void Device::reuse_stream_memory(CommandStream& stream) {
    // Declared outside the locked block so that the hand-over, and the freeing of the emptied
    // holder, happen after the lock is released. The most recently kept memory is taken first.
    std::unique_ptr<CommandStream> kept;
    {
        std::lock_guard guard(kept_streams_lock_);
        if (kept_streams_.empty())
            return;
        kept = std::move(kept_streams_.back());
        kept_streams_.pop_back();
    }
    stream.take(*kept);
}

void Device::get_immediate_context(DeviceContext** out) {
    hand_out(immediate_, out);
}

HResult Device::get_device_removed_reason() {
    return backend_->removed_reason();
}

HResult Device::create_texture_2d(const Texture2DDesc* desc, const SubresourceData* initial,
                                  Texture2D** out) {
    if (out)
        *out = nullptr;
    if (!desc)
        return e_invalid_arg;
    // Work goes on with a copy in which the level count is filled in. The checks, the back end and
    // the texture's stored description all see the real count, never 0.
    Texture2DDesc complete = *desc;
    if (complete.MipLevels == 0)
        complete.MipLevels =
            complete.SampleDesc.Count > 1 ? 1 : full_mip_count(complete.Width, complete.Height);
    if (const char* fault = texture_2d_fault(complete, initial)) {
        report("create_texture_2d: %s (%u x %u, format %u)", fault, desc->Width, desc->Height,
               uint32_t(desc->Format));
        return e_invalid_arg;
    }
    // Without an out pointer the call only validates: s_false says the description is good and
    // nothing was made.
    if (!out)
        return s_false;
    // The texture takes over this back-end object and ~Resource deletes it.
    BackendResource* backend = nullptr;
    HResult result = backend_->create_texture_2d(complete, initial, &backend);
    if (failed(result))
        return result;
    *out = new Texture2D(this, complete, backend);
    return s_ok;
}

HResult Device::create_render_target_view(Resource* resource, const RenderTargetViewDesc* desc,
                                          RenderTargetView** out) {
    if (out)
        *out = nullptr;
    if (!resource || &resource->device() != this)
        return e_invalid_arg;
    RenderTargetViewDesc complete;
    if (desc) {
        complete = *desc;
    } else {
        // The default view follows the resource: multisampled textures get the multisampled
        // dimension and volumes the 3D one. The all-bits slice count set for volumes is turned
        // into the real depth by render_target_view_fault.
        complete.ViewDimension = resource->texture_2d_desc().SampleDesc.Count > 1
                                     ? RtvDimension::texture_2d_ms
                                     : RtvDimension::texture_2d;
        if (resource->get_type() == ResourceDimension::texture_3d) {
            complete.ViewDimension = RtvDimension::texture_3d;
            complete.ArraySize = 0xFFFFFFFFu;
        }
    }
    if (const char* fault = render_target_view_fault(*resource, complete)) {
        report("create_render_target_view: %s", fault);
        return e_invalid_arg;
    }
    // A second gate after the platform's own rules: a format that fits the resource on paper may
    // still be one the back end cannot use for it.
    if (!backend_->can_view(resource->backend(), complete.Format)) {
        report("create_render_target_view: format %u cannot view this resource here",
               uint32_t(complete.Format));
        return e_invalid_arg;
    }
    if (!out)
        return s_false;
    *out = new RenderTargetView(this, resource, complete);
    return s_ok;
}

HResult Device::create_query(const QueryDesc* desc, Query** out) {
    if (out)
        *out = nullptr;
    if (!desc || desc->MiscFlags)
        return e_invalid_arg;
    if (desc->Query != QueryType::event) {
        report("create_query: only event queries are made (asked for type %u)",
               uint32_t(desc->Query));
        return e_invalid_arg;
    }
    if (!out)
        return s_false;
    *out = new Query(this, *desc);
    return s_ok;
}

HResult Device::create_deferred_context(uint32_t flags, DeviceContext** out) {
    if (out)
        *out = nullptr;
    // There is no description to validate, so a missing out pointer is an error here, not the
    // s_false of the other creation methods.
    if (flags || !out)
        return e_invalid_arg;
    *out = new DeviceContext(this, ContextType::deferred);
    return s_ok;
}

DeviceChild::DeviceChild(Device* device) : device_(device) {
    device_->add_ref();
}

// The base destructor runs after those of the derived classes. They can therefore still delete
// back-end objects and release resources while the device is certain to exist; this release may be
// the one that destroys it.
DeviceChild::~DeviceChild() {
    device_->release();
}

void DeviceChild::get_device(Device** out) {
    hand_out(device_, out);
}

Resource::Resource(Device* device, ResourceDimension dimension, const Texture2DDesc& desc,
                   BackendResource* backend)
    : DeviceChild(device), dimension_(dimension), desc_(desc), backend_(backend) {}

Resource::~Resource() {
    delete backend_;
}

// Valid subresource indices lie below this number. An index is level + slice * MipLevels, so 3
// levels and 6 slices give 0 to 17.
uint32_t Resource::subresource_count() const {
    return desc_.MipLevels * desc_.ArraySize;
}

// The view takes its own reference, so a caller may release the resource right after making the
// view. The three view classes below hold their resources the same way.
RenderTargetView::RenderTargetView(Device* device, Resource* resource,
                                   const RenderTargetViewDesc& desc)
    : DeviceChild(device), resource_(resource), desc_(desc) {
    resource_->add_ref();
}

RenderTargetView::~RenderTargetView() {
    resource_->release();
}

void RenderTargetView::get_resource(Resource** out) {
    hand_out(resource_, out);
}

ShaderResourceView::ShaderResourceView(Device* device, Resource* resource,
                                       const ShaderResourceViewDesc& desc)
    : DeviceChild(device), resource_(resource), desc_(desc) {
    resource_->add_ref();
}

ShaderResourceView::~ShaderResourceView() {
    resource_->release();
}

void ShaderResourceView::get_resource(Resource** out) {
    hand_out(resource_, out);
}

DepthStencilView::DepthStencilView(Device* device, Resource* resource,
                                   const DepthStencilViewDesc& desc)
    : DeviceChild(device), resource_(resource), desc_(desc) {
    resource_->add_ref();
}

DepthStencilView::~DepthStencilView() {
    resource_->release();
}

void DepthStencilView::get_resource(Resource** out) {
    hand_out(resource_, out);
}

UnorderedAccessView::UnorderedAccessView(Device* device, Resource* resource,
                                         const UnorderedAccessViewDesc& desc)
    : DeviceChild(device), resource_(resource), desc_(desc) {
    resource_->add_ref();
}

UnorderedAccessView::~UnorderedAccessView() {
    resource_->release();
}

void UnorderedAccessView::get_resource(Resource** out) {
    hand_out(resource_, out);
}

} // namespace korvalin::d3d11
