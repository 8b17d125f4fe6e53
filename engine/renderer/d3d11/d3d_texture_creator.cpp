/*
 * Turns texture and render-target descriptions into Direct3D 11 resources plus the views that read
 * and write them, and stores both in the caller's entries. A pixel format code picks a row of one
 * table, and its formats drive the resource and its views. Creation first clears what the entry
 * held, marks it as made, then builds step by step; a step that fails returns early and leaves the
 * later objects null. Plain 2D textures can be rewritten in place when their shape is unchanged,
 * otherwise they are released and made again. Targets split into buffers, volumes and 2D or cube
 * textures, and a window's back buffer has its own path.
 */
#include "renderer/d3d11/d3d_texture_creator.h"

#include "renderer/core/pixel_format.h"
#include "renderer/d3d11/d3d_render_context_executor.h"
#include "renderer/d3d11/d3d_render_device.h"

#include <cstring>

namespace korvalin {

using namespace d3d11;

namespace {

constexpr u32 pixel_format_count = 20;

// Indexed by pixel format code; a row holds the storage format, the linear view's, the sRGB view's
// and the depth view's. Storage is typeless so that one texture can carry views of different
// formats. Where a format has no sRGB form the third column repeats the second, which later makes
// both views one object. Rows must stay in code order, and a new one needs pixel_format_count
// raised with it.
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

// Marks a description field as not given, for usage, cpu_access and bind_flags, so that 0 stays a
// value a description can ask for.
constexpr u32 unset = 0xFFFFFFFFu;
constexpr u32 image_2d = 0;
constexpr u32 image_volume = 1;
constexpr u32 image_cube = 2;

// The number kept in the entry for the target's shape: a cube of 6 layers gives 9 and one of 12
// gives 10, a flat target gives 4 with one layer and 5 with three. Multisampling makes no
// difference here, unlike in target_shader_dimension.
u32 view_dimension_of(const RenderTarget& target, u32 layers) {
    if (target.image_type == image_cube)
        return layers < 7 ? 9 : 10;
    if (target.image_type == image_volume)
        return 8;
    return layers > 1 ? 5 : 4;
}

// Releases every object of the entry (shared views once, as each reference goes).
void drop_objects(RenderTargetEntry& entry) {
    entry.texture.reset();
    entry.volume.reset();
    entry.buffer.reset();
    entry.views.clear();
    entry.srgb_views.clear();
    entry.depth_views.clear();
    entry.shader_view.reset();
    entry.srgb_shader_view.reset();
    entry.unordered_view.reset();
    // The entry's kind, handle and created flag are left alone: reset_entry writes the first two,
    // and the create and release methods set the third.
    entry.view_dimension = 0;
    entry.depth_target = 0;
    entry.byte_size = 0;
}

// Takes over the description's identity and empties the entry, so that the view arrays start at
// length 0 and the views pushed later sit at the index of their slice.
void reset_entry(RenderTargetEntry& entry, const RenderResource& description) {
    entry.kind = description.kind;
    entry.handle = description.handle;
    drop_objects(entry);
}

// A view of one format starting at the given slice. The device's result is not returned: a failed
// creation shows as an empty Ref, which callers store as it is.
Ref<RenderTargetView> make_target_view(Device& device, Texture2D& texture, Format format,
                                       RtvDimension dimension, u32 slice) {
    RenderTargetViewDesc desc;
    desc.Format = format;
    desc.ViewDimension = dimension;
    desc.FirstArraySlice = slice;
    Ref<RenderTargetView> view;
    device.create_render_target_view(&texture, &desc, view.put());
    return view;
}

Ref<ShaderResourceView> make_shader_view(Device& device, Resource& resource, Format format,
                                         SrvDimension dimension, u32 layers) {
    ShaderResourceViewDesc desc;
    desc.Format = format;
    desc.ViewDimension = dimension;
    // A cube array is counted in whole cubes, six layers each: 12 layers give 2. Other dimensions
    // take the layer count itself.
    desc.ArraySize = dimension == SrvDimension::texture_cube_array ? layers / 6 : layers;
    Ref<ShaderResourceView> view;
    device.create_shader_resource_view(&resource, &desc, view.put());
    return view;
}

// The linear view, and the sRGB one: the same object when the two formats are equal.
void make_shader_views(Device& device, Resource& resource, const PixelFormatFormats& formats,
                       SrvDimension dimension, u32 layers, Ref<ShaderResourceView>& linear,
                       Ref<ShaderResourceView>& srgb) {
    linear = make_shader_view(device, resource, formats.linear, dimension, layers);
    srgb = formats.srgb == formats.linear
               ? linear
               : make_shader_view(device, resource, formats.srgb, dimension, layers);
}

// The cube test comes first, so a cube's view ignores the multisampled flag. A cube needs more
// than 6 layers to become a cube array, the same limit view_dimension_of uses.
SrvDimension target_shader_dimension(const RenderTarget& target, u32 layers, bool multisampled) {
    if (target.image_type == image_cube)
        return layers > 6 ? SrvDimension::texture_cube_array : SrvDimension::texture_cube;
    if (multisampled)
        return layers > 1 ? SrvDimension::texture_2d_ms_array : SrvDimension::texture_2d_ms;
    return layers > 1 ? SrvDimension::texture_2d_array : SrvDimension::texture_2d;
}

// The next mip level's side, rounded down but never below 1: 5 gives 2, then 1, then 1 again.
u32 half(u32 side) {
    return side > 1 ? side / 2 : 1;
}

// The row pitch of level 0 for updates, halving per level: block rows for block-compressed
// formats, so that compressed levels are read with the pitch their data has.
u32 level_row_pitch(u32 format, u32 width, u32 level) {
    // Shifting by the level gives the same side as calling half that many times: width 10 at level
    // 2 is 10 >> 2 = 2, and half gives 5, then 2. Updates therefore expect the pitches that
    // creation used.
    return u32(pixel_format_row_pitch(format, std::max(1u, width >> level)));
}

} // namespace

// A code past the table gets a default-made set; creation stops where the resource format is
// unknown.
PixelFormatFormats pixel_format_formats(u32 code) {
    return code < pixel_format_count ? formats_by_code[code] : PixelFormatFormats{};
}

// Lists the subresources in the order in which the data pointers are given, and returns the bytes
// they take when packed tightly. Without data the pointers are null but pitches, rows and total
// are still worked out, so the size is known either way.
u64 texture_subresources(const CreateTexturePayload& description, const PodArray<u64>* data,
                         Array<TextureSubresource>& out) {
    out.clear();
    u32 format = description.pixel_format;
    u32 levels = description.mip_levels ? description.mip_levels : 1;
    u64 total = 0;
    auto pointer = [&](u32 index) -> const void* {
        // The callers pass out.size() before pushing, which is the index of the entry being made.
        // A data list that is too short gives null for the rest, and creation then uses no initial
        // data at all.
        return data && index < data->size() ? reinterpret_cast<const void*>((*data)[index])
                                            : nullptr;
    };
    // Volumes go level by level, with the depth halving too: depth 4 with 3 levels gives 4 + 2 + 1
    // = 7 entries. A depth of 0 counts as one slice.
    if (description.image_type == image_volume) {
        u32 w = description.width, h = description.height, d = description.depth;
        for (u32 level = 0; level < levels; ++level) {
            u32 pitch = u32(pixel_format_row_pitch(format, w));
            u32 rows = pixel_format_row_count(format, h);
            for (u32 slice = 0; slice < std::max(1u, d); ++slice) {
                out.push_back({pointer(out.size()), pitch, pitch * rows, rows});
                total += u64(pitch) * rows;
            }
            w = half(w);
            h = half(h);
            d = half(d);
        }
        return total;
    }
    // For flat and cube textures, depth is the number of faces or layers. All levels of a face
    // come before the next face, which is Direct3D's own numbering: with 3 levels, face 2 level 1
    // is entry 2 * 3 + 1 = 7.
    u32 faces = description.depth ? description.depth : 1;
    for (u32 face = 0; face < faces; ++face) {
        u32 w = description.width, h = description.height;
        for (u32 level = 0; level < levels; ++level) {
            u32 pitch = u32(pixel_format_row_pitch(format, w));
            u32 rows = pixel_format_row_count(format, h);
            // The slice pitch stays 0, as Direct3D reads it only for 3D textures.
            out.push_back({pointer(out.size()), pitch, 0, rows});
            total += u64(pitch) * rows;
            w = half(w);
            h = half(h);
        }
    }
    return total;
}

// The entry's holder is overwritten here, not deleted, so an entry that still owns one must go
// through release_texture first, as update_texture does. The entry is marked valid and given its
// size before the checks below: an unknown format or a failed creation leaves it valid with a null
// holder and null views.
void D3DTextureCreator::create_texture(TextureEntry& entry, const CreateTexturePayload& description,
                                       const PodArray<u64>* data) {
    Array<TextureSubresource> layout(*allocator_);
    u64 total = texture_subresources(description, data, layout);
    entry.holder = nullptr;
    entry.view.reset();
    entry.srgb_view.reset();
    entry.byte_size = u32(total);
    entry.valid = 1;
    Device* device = *d3d_device_;
    PixelFormatFormats formats = pixel_format_formats(description.pixel_format);
    if (!device || formats.resource == Format::unknown || description.image_type > image_cube)
        return;
    if (description.image_type == image_volume) {
        create_volume(entry, *device, description, formats, layout, total);
        return;
    }

    // Initial data is all or nothing: a single null pointer makes the texture without any, since
    // the device expects a pointer for each subresource once an array is passed.
    bool complete = data && !layout.empty();
    for (const TextureSubresource& subresource : layout)
        complete = complete && subresource.data;
    // Format 0 data holds blue before red: the device gets a copy with the two exchanged, so
    // the caller's data stays as it was and makes the same texture again.
    u8* swapped = nullptr;
    if (complete && description.pixel_format == pixel_format_r8g8b8a8) {
        // One block holds all subresources back to back; total is the sum of the same pitch times
        // rows that the loop advances by. Without the memory no texture is made.
        swapped = static_cast<u8*>(allocator_->allocate(total, 16).pointer);
        if (!swapped)
            return;
        u8* at = swapped;
        for (TextureSubresource& subresource : layout) {
            u64 bytes = u64(subresource.row_pitch) * subresource.rows;
            std::memcpy(at, subresource.data, bytes);
            for (u64 i = 0; i + 3 < bytes; i += 4)
                std::swap(at[i], at[i + 2]);
            // Repoints the layout at the copy. This has to happen before the initial data list is
            // built from the layout below.
            subresource.data = at;
            at += bytes;
        }
    }
    PodArray<SubresourceData> initial(*allocator_);
    if (complete) {
        for (const TextureSubresource& subresource : layout)
            initial.push_back({subresource.data, subresource.row_pitch, subresource.slice_pitch});
    }

    Texture2DDesc desc;
    desc.Width = description.width;
    desc.Height = description.height;
    desc.MipLevels = description.mip_levels ? description.mip_levels : 1;
    desc.ArraySize = description.depth ? description.depth : 1;
    desc.Format = formats.resource;
    desc.BindFlags = bind::shader_resource;
    if (description.image_type == image_cube)
        desc.MiscFlags = resource_misc::texture_cube;
    Ref<Texture2D> texture;
    device->create_texture_2d(&desc, complete ? initial.data() : nullptr, texture.put());
    // The device has read the initial data by the time the creation call returns, so the copy can
    // go whether or not that call succeeded.
    if (swapped)
        allocator_->deallocate(swapped);
    if (!texture)
        return;
    // The entry owns the holder from here on; release_texture deletes it through the same
    // allocator.
    auto* holder = make_object<D3DResourceHolder>(*allocator_);
    if (!holder)
        return;
    holder->view_dimension = 4;
    holder->resource = Ref<Resource>(texture.get());
    entry.holder = holder;
    make_shader_views(*device, *texture, formats,
                      description.image_type == image_cube ? SrvDimension::texture_cube
                                                           : SrvDimension::texture_2d,
                      desc.ArraySize, entry.view, entry.srgb_view);
}

// A volume's slices go to the device level by level, each level's slices packed together (the
// data pointers name each slice on its own).
void D3DTextureCreator::create_volume(TextureEntry& entry, Device& device,
                                      const CreateTexturePayload& description,
                                      const PixelFormatFormats& formats,
                                      const Array<TextureSubresource>& layout, u64 total) {
    bool complete = !layout.empty();
    for (const TextureSubresource& subresource : layout)
        complete = complete && subresource.data;
    u32 levels = description.mip_levels ? description.mip_levels : 1;
    u8* packed = nullptr;
    PodArray<SubresourceData> initial(*allocator_);
    if (complete) {
        // Unlike the 2D path, this one copies for all formats: Direct3D takes one pointer per
        // volume level, while the layout has one per slice that may lie anywhere in memory.
        packed = static_cast<u8*>(allocator_->allocate(total, 16).pointer);
        if (!packed)
            return;
        u8* at = packed;
        u32 index = 0;
        // Halves the depth just as texture_subresources did, while index runs on across levels.
        // With depth 4 and 3 levels, the levels start at layout entries 0, 4 and 6, and three
        // initial data records come out.
        for (u32 level = 0, d = description.depth; level < levels; ++level, d = half(d)) {
            const TextureSubresource& first = layout[index];
            initial.push_back({at, first.row_pitch, first.slice_pitch});
            for (u32 slice = 0; slice < std::max(1u, d); ++slice, ++index) {
                std::memcpy(at, layout[index].data, layout[index].slice_pitch);
                if (description.pixel_format == pixel_format_r8g8b8a8)
                    for (u32 i = 0; i + 3 < layout[index].slice_pitch; i += 4)
                        std::swap(at[i], at[i + 2]);
                at += layout[index].slice_pitch;
            }
        }
    }
    Texture3DDesc desc;
    desc.Width = description.width;
    desc.Height = description.height;
    desc.Depth = description.depth ? description.depth : 1;
    desc.MipLevels = levels;
    desc.Format = formats.resource;
    desc.BindFlags = bind::shader_resource;
    Ref<Texture3D> volume;
    device.create_texture_3d(&desc, complete ? initial.data() : nullptr, volume.put());
    allocator_->deallocate(packed);
    if (!volume)
        return;
    auto* holder = make_object<D3DResourceHolder>(*allocator_);
    if (!holder)
        return;
    // Differs from the 4 that create_texture stores, which is how update_texture knows that the
    // resource is not a Texture2D.
    holder->view_dimension = 8;
    holder->resource = Ref<Resource>(volume.get());
    entry.holder = holder;
    make_shader_views(device, *volume, formats, SrvDimension::texture_3d, 1, entry.view,
                      entry.srgb_view);
}

// Handles flat 2D textures; cubes and volumes return with the entry untouched. If the existing
// texture has the same storage format, size and level count, and there is a pointer for each
// level, the levels are overwritten and the entry keeps its views. Otherwise the texture is
// released and created again, which replaces holder and views.
void D3DTextureCreator::update_texture(D3DRenderContextExecutor& executor, TextureEntry& entry,
                                       const RenderResource& description, const void*) {
    const auto& texture = static_cast<const RenderTexture&>(description);
    if (texture.image_type != image_2d)
        return;
    PixelFormatFormats formats = pixel_format_formats(texture.pixel_format);
    // The cast is made before the kind of resource is known, so the pointer must not be used until
    // view_dimension has been compared with 4 below.
    auto* existing = entry.holder ? static_cast<Texture2D*>(entry.holder->resource.get()) : nullptr;
    if (existing && entry.holder->view_dimension == 4) {
        Texture2DDesc desc;
        existing->get_desc(&desc);
        u32 levels = texture.mip_levels ? texture.mip_levels : 1;
        bool complete = texture.data.size() >= levels;
        if (complete && desc.Format == formats.resource && desc.Width == texture.width &&
            desc.Height == texture.height && desc.MipLevels == levels) {
            // Format 0 levels go through the same exchange of red and blue as a creation.
            bool swap = texture.pixel_format == pixel_format_r8g8b8a8;
            for (u32 level = 0; level < levels; ++level) {
                u32 pitch = level_row_pitch(texture.pixel_format, texture.width, level);
                const void* bytes = reinterpret_cast<const void*>(texture.data[level]);
                u8* copy = nullptr;
                if (swap) {
                    // Rows are counted from this level's height, so the size fits block-compressed
                    // and plain formats alike: a height of 10 at level 2 asks for the rows of 2
                    // texels.
                    u64 size =
                        u64(pitch) * pixel_format_row_count(texture.pixel_format,
                                                            std::max(1u, texture.height >> level));
                    copy = static_cast<u8*>(allocator_->allocate(size, 16).pointer);
                    // This level keeps its old contents; the remaining levels are still tried.
                    if (!copy)
                        continue;
                    std::memcpy(copy, bytes, size);
                    for (u64 i = 0; i + 3 < size; i += 4)
                        std::swap(copy[i], copy[i + 2]);
                    bytes = copy;
                }
                // The level serves as the subresource index, which holds for the first array
                // layer. The null box means the whole level. The context takes its own copy of the
                // bytes during the call, so the exchanged copy can be freed right after.
                executor.context().update_subresource(existing, level, nullptr, bytes, pitch, 0);
                allocator_->deallocate(copy);
            }
            return;
        }
    }
    // Must come before create_texture, which would otherwise overwrite the pointer to the old
    // holder.
    release_texture(entry);
    CreateTexturePayload head = texture_payload_head(texture);
    create_texture(entry, head, texture.data.empty() ? nullptr : &texture.data);
}

// Ends with the holder null and the views empty, so a second call finds nothing left to delete.
void D3DTextureCreator::release_texture(TextureEntry& entry) {
    if (entry.holder)
        delete_object(*allocator_, entry.holder);
    entry.holder = nullptr;
    entry.view.reset();
    entry.srgb_view.reset();
    entry.byte_size = 0;
    entry.valid = 0;
}

void D3DTextureCreator::copy(D3DRenderContextExecutor& executor, d3d11::Resource* destination,
                             d3d11::Resource* source, const d3d11::Box* box) {
    // Copies subresource 0 onto subresource 0 at the origin; a null box takes all of it. With
    // either resource null, nothing is recorded.
    if (destination && source)
        executor.context().copy_subresource_region(destination, 0, 0, 0, 0, source, 0, box);
}

// Sized targets have their size resolved first, since everything below reads width and height; the
// kind check is what permits the downcast. The entry counts as created even when the device is
// missing or a creation fails, with the objects that could not be made left null.
void D3DTextureCreator::create_render_target(RenderTargetEntry& entry, RenderTarget& description) {
    if (description.kind == render_resource_sized_render_target)
        RenderResource::resolve_size(static_cast<SizedRenderTarget&>(description), *device_);
    reset_entry(entry, description);
    entry.created = 1;
    Device* device = *d3d_device_;
    if (!device)
        return;
    // Taken before the table lookup, as a buffer target uses none of the table's formats. Its
    // view_dimension stays 0 from the reset.
    if (description.pixel_format == pixel_format_buffer_32f) {
        create_buffer_target(entry, *device, description);
        return;
    }
    PixelFormatFormats formats = pixel_format_formats(description.pixel_format);
    // A target described without counts has one layer and one level.
    u32 layers = description.layers ? description.layers : 1;
    u32 levels = description.mip_levels ? description.mip_levels : 1;
    entry.view_dimension = view_dimension_of(description, layers);
    if (formats.resource == Format::unknown)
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
    // Explicit flags win outright, and depth_target then stays 0. By default, the two depth
    // formats can be bound for depth and read by shaders, and other formats can be drawn to and
    // read, with unordered access added on feature level 11_0.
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
    if (description.image_type == image_cube)
        desc.MiscFlags |= resource_misc::texture_cube;
    // Direct3D accepts this flag only on resources bound both as render target and as shader
    // resource, so explicit bind flags for a target with several levels need both.
    if (levels > 1)
        desc.MiscFlags |= resource_misc::generate_mips;
    if (description.image_type == image_volume) {
        // For a volume, the layer count is its depth.
        create_volume_target(entry, *device, desc, layers, formats);
        return;
    }
    if (failed(device->create_texture_2d(&desc, nullptr, entry.texture.put())))
        return;
    Texture2D& texture = *entry.texture;

    // From here on the views follow the final bind flags, because Direct3D refuses a view whose
    // bind flag the resource lacks.
    if (desc.BindFlags & bind::shader_resource)
        make_shader_views(*device, texture, formats,
                          target_shader_dimension(description, layers, multisampled), layers,
                          entry.shader_view, entry.srgb_shader_view);
    if (desc.BindFlags & bind::depth_stencil) {
        // One view per layer, so that a single cube face or array layer can be bound for writing.
        // A view that fails is pushed as an empty Ref, which keeps the index equal to the slice.
        for (u32 slice = 0; slice < layers; ++slice) {
            DepthStencilViewDesc view;
            view.Format = formats.depth_stencil;
            // The array dimensions are needed as soon as there are several layers: FirstArraySlice
            // has no meaning for the plain ones.
            view.ViewDimension = layers > 1     ? (multisampled ? DsvDimension::texture_2d_ms_array
                                                                : DsvDimension::texture_2d_array)
                                 : multisampled ? DsvDimension::texture_2d_ms
                                                : DsvDimension::texture_2d;
            view.FirstArraySlice = slice;
            Ref<DepthStencilView> made;
            device->create_depth_stencil_view(&texture, &view, made.put());
            entry.depth_views.push_back(made);
        }
    }
    if (desc.BindFlags & bind::render_target) {
        RtvDimension dimension = layers > 1     ? (multisampled ? RtvDimension::texture_2d_ms_array
                                                                : RtvDimension::texture_2d_array)
                                 : multisampled ? RtvDimension::texture_2d_ms
                                                : RtvDimension::texture_2d;
        // Both arrays grow together, so views[i] and srgb_views[i] are the same layer; where the
        // format has no sRGB form they share one object.
        for (u32 slice = 0; slice < layers; ++slice) {
            Ref<RenderTargetView> linear =
                make_target_view(*device, texture, formats.linear, dimension, slice);
            entry.views.push_back(linear);
            entry.srgb_views.push_back(
                formats.srgb == formats.linear
                    ? linear
                    : make_target_view(*device, texture, formats.srgb, dimension, slice));
        }
    }
    if (desc.BindFlags & bind::unordered_access) {
        // One view spans all layers, unlike the render-target views. It uses the linear format
        // because Direct3D 11 does not allow unordered access through sRGB formats.
        UnorderedAccessViewDesc view;
        view.Format = formats.linear;
        view.ViewDimension = layers > 1 ? UavDimension::texture_2d_array : UavDimension::texture_2d;
        view.ArraySize = layers;
        device->create_unordered_access_view(&texture, &view, entry.unordered_view.put());
    }
}

// A volume target: one linear render-target view over every depth slice, no sRGB one.
void D3DTextureCreator::create_volume_target(RenderTargetEntry& entry, Device& device,
                                             const Texture2DDesc& planes, u32 depth,
                                             const PixelFormatFormats& formats) {
    // Carries over what the 2D description already worked out. Its sample settings are left
    // behind, as Direct3D 11 has no multisampled 3D textures.
    Texture3DDesc desc;
    desc.Width = planes.Width;
    desc.Height = planes.Height;
    desc.Depth = depth;
    desc.MipLevels = planes.MipLevels;
    desc.Format = planes.Format;
    desc.Usage = planes.Usage;
    desc.BindFlags = planes.BindFlags;
    desc.CPUAccessFlags = planes.CPUAccessFlags;
    desc.MiscFlags = planes.MiscFlags & ~resource_misc::texture_cube;
    if (failed(device.create_texture_3d(&desc, nullptr, entry.volume.put())))
        return;
    Texture3D& volume = *entry.volume;
    if (desc.BindFlags & bind::shader_resource)
        make_shader_views(device, volume, formats, SrvDimension::texture_3d, 1, entry.shader_view,
                          entry.srgb_shader_view);
    if (desc.BindFlags & bind::render_target) {
        RenderTargetViewDesc view;
        view.Format = formats.linear;
        view.ViewDimension = RtvDimension::texture_3d;
        // The view spans the full depth, so a volume of depth 32 has one entry in views, not 32,
        // and srgb_views stays empty. Code that indexes views by slice must not do so for volumes.
        view.ArraySize = depth;
        Ref<RenderTargetView> made;
        device.create_render_target_view(&volume, &view, made.put());
        entry.views.push_back(made);
    }
    if (desc.BindFlags & bind::unordered_access) {
        UnorderedAccessViewDesc view;
        view.Format = formats.linear;
        view.ViewDimension = UavDimension::texture_3d;
        view.ArraySize = depth;
        device.create_unordered_access_view(&volume, &view, entry.unordered_view.put());
    }
}

// Format 12: a structured buffer of one 32-bit element per texel, read and written by shaders.
void D3DTextureCreator::create_buffer_target(RenderTargetEntry& entry, Device& device,
                                             const RenderTarget& description) {
    // A 1280 by 720 target gives 921600 elements and 3686400 bytes. Of the target paths, this is
    // the one that fills in byte_size.
    u32 elements = description.width * description.height;
    entry.byte_size = elements * 4;
    BufferDesc desc;
    desc.ByteWidth = elements * 4;
    desc.BindFlags = bind::unordered_access | bind::shader_resource;
    desc.MiscFlags = resource_misc::buffer_structured;
    desc.StructureByteStride = 4;
    if (failed(device.create_buffer(&desc, nullptr, entry.buffer.put())))
        return;
    // Neither view is given a format: for a structured buffer the element size comes from
    // StructureByteStride. The sRGB shader view stays null.
    ShaderResourceViewDesc shader;
    shader.ViewDimension = SrvDimension::buffer;
    shader.NumElements = elements;
    device.create_shader_resource_view(entry.buffer.get(), &shader, entry.shader_view.put());
    UnorderedAccessViewDesc unordered;
    unordered.ViewDimension = UavDimension::buffer;
    unordered.NumElements = elements;
    device.create_unordered_access_view(entry.buffer.get(), &unordered, entry.unordered_view.put());
}

// Wraps buffer 0 of the window's swap chain instead of making a texture, and writes the real size,
// layer count, level count and format back into the description. Without a device or swap chain
// the description is left as it was. The entry's texture and views hold on to the swap chain's
// buffer, and DXGI refuses to resize buffers that are still referenced, so release_render_target
// has to come before a resize.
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
    // A sample count of 0 or 1 is treated as not multisampled; the views' dimensions must agree
    // with the buffer's sample count.
    bool multisampled = chain.SampleDesc.Count >= 2;
    // One linear view is made and srgb_views stays empty.
    entry.views.push_back(
        make_target_view(*device, *entry.texture, Format::r8g8b8a8_unorm,
                         multisampled ? RtvDimension::texture_2d_ms : RtvDimension::texture_2d, 0));
    Texture2DDesc buffer;
    entry.texture->get_desc(&buffer);
    // Whether shaders may read the buffer was settled when the swap chain was made, so the texture
    // itself is asked. Without that flag the entry is complete with just its render-target view.
    if (!(buffer.BindFlags & bind::shader_resource))
        return;
    ShaderResourceViewDesc shader;
    shader.Format = Format::r8g8b8a8_unorm;
    shader.ViewDimension = multisampled ? SrvDimension::texture_2d_ms : SrvDimension::texture_2d;
    shader.MipLevels = 1;
    device->create_shader_resource_view(entry.texture.get(), &shader, entry.shader_view.put());
}

// The kind and handle stay in the entry; created goes back to 0, so it no longer counts as made.
void D3DTextureCreator::release_render_target(RenderTargetEntry& entry) {
    drop_objects(entry);
    entry.created = 0;
}

} // namespace korvalin
