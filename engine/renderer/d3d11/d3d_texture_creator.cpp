#include "renderer/d3d11/d3d_texture_creator.h"

#include "renderer/d3d11/d3d_render_context_executor.h"
#include "renderer/d3d11/d3d_render_device.h"

namespace korvalin {

using namespace d3d11;

namespace {

constexpr u32 pixel_format_count = 20;
constexpr u32 pixel_format_depth_stencil = 3;
constexpr u32 pixel_format_buffer = 12;
constexpr u32 pixel_format_shadow_map = 10;

constexpr PixelFormatFormats formats_by_code[pixel_format_count] = {
    {Format::r8g8b8a8_typeless, Format::r8g8b8a8_unorm, Format::r8g8b8a8_unorm_srgb,
     Format::r8g8b8a8_typeless},
    {Format::r32_typeless, Format::r32_float, Format::r32_float, Format::r32_typeless},
    {Format::r16_typeless, Format::r16_sint, Format::r16_sint, Format::d16_unorm},
    {Format::r24g8_typeless, Format::r24_unorm_x8_typeless, Format::r24_unorm_x8_typeless,
     Format::d24_unorm_s8_uint},
    {Format::bc1_typeless, Format::bc1_unorm, Format::bc1_unorm_srgb, Format::bc1_typeless},
    {Format::bc2_typeless, Format::bc2_unorm, Format::bc2_unorm_srgb, Format::bc2_typeless},
    {Format::bc3_typeless, Format::bc3_unorm, Format::bc3_unorm_srgb, Format::bc3_typeless},
    {Format::bc4_typeless, Format::bc4_unorm, Format::bc4_unorm, Format::bc4_typeless},
    {Format::bc5_typeless, Format::bc5_unorm, Format::bc5_unorm, Format::bc5_typeless},
    {Format::r32g32b32a32_typeless, Format::r32g32b32a32_float, Format::r32g32b32a32_float,
     Format::r32g32b32a32_typeless},
    {Format::r24g8_typeless, Format::r24_unorm_x8_typeless, Format::r24_unorm_x8_typeless,
     Format::d24_unorm_s8_uint},
    {Format::r16g16b16a16_typeless, Format::r16g16b16a16_float, Format::r16g16b16a16_float,
     Format::r16g16b16a16_typeless},
    {Format::r32_typeless, Format::r32_float, Format::r32_float, Format::r32_typeless},
    {Format::r16_typeless, Format::r16_float, Format::r16_float, Format::d16_unorm},
    {Format::r16g16b16a16_typeless, Format::r16g16b16a16_float, Format::r16g16b16a16_float,
     Format::r16g16b16a16_typeless},
    {Format::r16_typeless, Format::r16_unorm, Format::r16_unorm, Format::d16_unorm},
    {Format::r8g8_typeless, Format::r8g8_unorm, Format::r8g8_unorm, Format::r8g8_typeless},
    {Format::r16g16_typeless, Format::r16g16_unorm, Format::r16g16_unorm, Format::r16g16_typeless},
    {Format::r16g16_typeless, Format::r16g16_float, Format::r16g16_float, Format::r16g16_typeless},
    {Format::r8_typeless, Format::r8_unorm, Format::r8_unorm, Format::r8_typeless},
};

constexpr u32 unset = 0xFFFFFFFFu;

u32 view_dimension_of(const RenderTarget& target, u32 layers) {
    if (target.image_type == 2)
        return layers < 7 ? 9 : 10;
    if (target.image_type == 1)
        return 8;
    return layers > 1 ? 5 : 4;
}

void reset_entry(RenderTargetEntry& entry, const RenderResource& description) {
    entry.kind = description.kind;
    entry.handle = description.handle;
    entry.texture.reset();
    entry.views.clear();
    entry.srgb_views.clear();
    entry.view_dimension = 0;
    entry.depth_target = 0;
    entry.byte_size = 0;
}

Ref<RenderTargetView> make_view(Device& device, Texture2D& texture, Format format,
                                RtvDimension dimension, u32 slice) {
    RenderTargetViewDesc desc;
    desc.Format = format;
    desc.ViewDimension = dimension;
    desc.FirstArraySlice = slice;
    Ref<RenderTargetView> view;
    device.create_render_target_view(&texture, &desc, view.put());
    return view;
}

} // namespace

PixelFormatFormats pixel_format_formats(u32 code) {
    return code < pixel_format_count ? formats_by_code[code] : PixelFormatFormats{};
}

void D3DTextureCreator::create_render_target(RenderTargetEntry& entry, RenderTarget& description) {
    if (description.kind == render_resource_sized_render_target)
        RenderResource::resolve_size(static_cast<SizedRenderTarget&>(description), *device_);
    reset_entry(entry, description);
    entry.created = 1;
    Device* device = *d3d_device_;
    if (!device)
        return;
    if (description.pixel_format == pixel_format_buffer) {
        entry.byte_size = description.width * description.height * 4;
        return;
    }
    PixelFormatFormats formats = pixel_format_formats(description.pixel_format);
    // A target described without counts has one layer and one level.
    u32 layers = description.layers ? description.layers : 1;
    u32 levels = description.mip_levels ? description.mip_levels : 1;
    entry.view_dimension = view_dimension_of(description, layers);
    if (description.image_type == 1 || formats.resource == Format::unknown)
        return;

    Texture2DDesc desc;
    desc.Width = description.width;
    desc.Height = description.height;
    desc.MipLevels = levels;
    desc.ArraySize = layers;
    desc.Format = formats.resource;
    bool multisampled = description.multisampled != 0;
    if (multisampled)
        desc.SampleDesc = {description.sample_count, description.sample_quality};
    desc.Usage = description.usage == unset ? Usage::default_usage : Usage(description.usage);
    desc.CPUAccessFlags = description.cpu_access == unset ? 0 : description.cpu_access;
    if (description.bind_flags != unset) {
        desc.BindFlags = description.bind_flags;
    } else if (description.pixel_format == pixel_format_depth_stencil ||
               description.pixel_format == pixel_format_shadow_map) {
        desc.BindFlags = bind::depth_stencil | bind::shader_resource;
        entry.depth_target = 1;
    } else {
        desc.BindFlags = bind::shader_resource | bind::render_target;
        if (device->get_feature_level() == feature_level::level_11_0)
            desc.BindFlags |= bind::unordered_access;
    }
    if (description.image_type == 2)
        desc.MiscFlags |= resource_misc::texture_cube;
    if (levels > 1)
        desc.MiscFlags |= resource_misc::generate_mips;
    if (failed(device->create_texture_2d(&desc, nullptr, entry.texture.put())))
        return;

    if (!(desc.BindFlags & bind::render_target))
        return;
    // The layer has no multisampled array views: such a target gets views of single slices only.
    if (layers > 1 && multisampled)
        return;
    RtvDimension dimension = layers > 1     ? RtvDimension::texture_2d_array
                             : multisampled ? RtvDimension::texture_2d_ms
                                            : RtvDimension::texture_2d;
    for (u32 slice = 0; slice < layers; ++slice) {
        Ref<RenderTargetView> linear =
            make_view(*device, *entry.texture, formats.linear, dimension, slice);
        entry.views.push_back(linear);
        entry.srgb_views.push_back(
            formats.srgb == formats.linear
                ? linear
                : make_view(*device, *entry.texture, formats.srgb, dimension, slice));
    }
}

void D3DTextureCreator::create_back_buffer_target(RenderTargetEntry& entry,
                                                  BackBufferTarget& description) {
    reset_entry(entry, description);
    entry.created = 1;
    Device* device = *d3d_device_;
    SwapChain* swap_chain = device_->swap_chain(description.window);
    if (!device || !swap_chain)
        return;
    SwapChainDesc chain;
    swap_chain->get_desc(&chain);
    description.width = chain.BufferDesc.Width;
    description.height = chain.BufferDesc.Height;
    description.layers = 1;
    description.mip_levels = 1;
    description.pixel_format = 0;
    entry.view_dimension = 4;
    if (failed(swap_chain->get_buffer(0, entry.texture.put())))
        return;
    RtvDimension dimension =
        chain.SampleDesc.Count >= 2 ? RtvDimension::texture_2d_ms : RtvDimension::texture_2d;
    entry.views.push_back(make_view(*device, *entry.texture, Format::r8g8b8a8_unorm, dimension, 0));
}

void D3DTextureCreator::release_render_target(RenderTargetEntry& entry) {
    entry.texture.reset();
    entry.views.clear();
    entry.srgb_views.clear();
    entry.view_dimension = 0;
    entry.byte_size = 0;
    entry.created = 0;
}

// Textures from data: the least form until the layer has shader-resource views to read them
// through.
void D3DTextureCreator::create_texture(TextureEntry& entry, const CreateTexturePayload&,
                                       const PodArray<u64>*) {
    entry.valid = 1;
}

void D3DTextureCreator::update_texture(D3DRenderContextExecutor&, TextureEntry&,
                                       const RenderResource&, const void*) {}

void D3DTextureCreator::release_texture(TextureEntry& entry) {
    entry.view.reset();
    entry.srgb_view.reset();
    entry.byte_size = 0;
    entry.valid = 0;
}

void D3DTextureCreator::copy(D3DRenderContextExecutor& executor, d3d11::Resource* destination,
                             d3d11::Resource* source, const d3d11::Box* box) {
    if (destination && source)
        executor.context().copy_subresource_region(destination, 0, 0, 0, 0, source, 0, box);
}

} // namespace korvalin
