// The device's buffers and the views of its resources: each description is checked by the
// platform's rules before the back end sees it.
#include "platform/d3d11/backend.h"
#include "platform/d3d11/device.h"
#include "platform/d3d11/formats.h"
#include "platform/d3d11/messages.h"
#include "platform/d3d11/resources.h"

#include <algorithm>

namespace korvalin::d3d11 {

namespace {

constexpr uint32_t all_levels = 0xFFFFFFFFu;
// In bytes: 4096 rows of 16, the unit that buffer_fault holds constant buffers to.
constexpr uint32_t largest_constant_buffer = 65536;

// The rules of each usage; output_binds are those that only the GPU may write through.
const char* usage_fault(Usage usage, uint32_t cpu, uint32_t binds, uint32_t output_binds,
                        bool initial, bool dynamic_allowed) {
    // Each case returns its broken rule as text, or null when the combination holds. The CPU flags
    // are compared as a whole: dynamic must be exactly write, so read and write together are
    // refused, while staging takes either or both but no binding at all. Buffers pass true for
    // dynamic_allowed and volumes false.
    switch (usage) {
    case Usage::default_usage:
        return cpu ? "default usage with CPU access" : nullptr;
    case Usage::immutable:
        return !initial || cpu || (binds & output_binds)
                   ? "immutable resource without initial data, or with CPU access or output "
                     "bindings"
                   : nullptr;
    case Usage::dynamic:
        if (!dynamic_allowed)
            return "dynamic usage this resource cannot have";
        return cpu != cpu_access::write || (binds & output_binds)
                   ? "dynamic resource not written by the CPU alone, or with output bindings"
                   : nullptr;
    case Usage::staging:
        return binds || !cpu ? "staging resource with bindings or without CPU access" : nullptr;
    default:
        return "unknown usage";
    }
}

// What the shared checks of copies and updates see of a buffer.
Texture2DDesc row_of_bytes(const BufferDesc& desc) {
    // A buffer becomes a texture one row high and ByteWidth texels wide. With a one-byte format a
    // texel's x is a byte offset, so a box from 16 to 48 names those bytes. The stride is not
    // carried over; code that needs it reads buffer_desc, as buffer_view_fault does.
    Texture2DDesc row;
    row.Width = desc.ByteWidth;
    row.Height = 1;
    row.Format = Format::r8_typeless;
    row.Usage = desc.Usage;
    row.BindFlags = desc.BindFlags;
    row.CPUAccessFlags = desc.CPUAccessFlags;
    row.MiscFlags = desc.MiscFlags;
    return row;
}

const char* buffer_fault(const BufferDesc& desc, const SubresourceData* initial) {
    // Render-target and depth-stencil are left out, so the mask test below refuses them together
    // with any bit that is not listed here.
    constexpr uint32_t buffer_binds = bind::vertex_buffer | bind::index_buffer |
                                      bind::constant_buffer | bind::shader_resource |
                                      bind::stream_output | bind::unordered_access;
    if (desc.ByteWidth < 1)
        return "a buffer of no bytes";
    if (desc.BindFlags & ~buffer_binds)
        return "bind flags a buffer cannot have";
    if (desc.CPUAccessFlags & ~(cpu_access::read | cpu_access::write))
        return "unknown CPU access flags";
    if (desc.MiscFlags & ~resource_misc::buffer_structured)
        return "misc flags a buffer cannot have";
    // The constant binding must stand alone, hence the comparison with the whole flag word. A size
    // of 32 bytes passes, 40 fails the multiple of 16, and 65552 is a multiple but over the limit.
    if ((desc.BindFlags & bind::constant_buffer) &&
        (desc.BindFlags != bind::constant_buffer || desc.ByteWidth % 16 != 0 ||
         desc.ByteWidth > largest_constant_buffer))
        return "constant buffer with other bindings, or not a multiple of 16 bytes up to 64 KB";
    if (desc.MiscFlags & resource_misc::buffer_structured) {
        // Zero must be tested before the remainders, since dividing by it is undefined. With a
        // stride of 12, 48 bytes make 4 elements and pass, while 50 bytes leave 2 over and fail.
        if (desc.StructureByteStride == 0 || desc.StructureByteStride % 4 != 0 ||
            desc.ByteWidth % desc.StructureByteStride != 0)
            return "structured buffer without a stride of whole words that divides its size";
        if (desc.BindFlags & (bind::vertex_buffer | bind::index_buffer | bind::constant_buffer |
                              bind::stream_output))
            return "structured buffer bound as geometry or constants";
    }
    if (const char* fault =
            usage_fault(desc.Usage, desc.CPUAccessFlags, desc.BindFlags,
                        bind::stream_output | bind::unordered_access, initial != nullptr, true))
        return fault;
    // usage_fault only asks whether initial is there, so an immutable buffer whose initial has a
    // null pSysMem gets this far and is stopped here.
    if (initial && !initial->pSysMem)
        return "initial data without its bytes";
    return nullptr;
}

constexpr uint32_t largest_volume_side = 2048;

Texture2DDesc levels_of(const Texture3DDesc& desc) {
    // The base Resource is handed a 2D description, which lets the view checks read bind flags,
    // format and levels in one way. Depth has no field to go in, so code that needs it must go
    // back to texture_3d_desc, as depth_slices_fault does.
    Texture2DDesc levels;
    levels.Width = desc.Width;
    levels.Height = desc.Height;
    levels.MipLevels = desc.MipLevels;
    levels.Format = desc.Format;
    levels.Usage = desc.Usage;
    levels.BindFlags = desc.BindFlags;
    levels.CPUAccessFlags = desc.CPUAccessFlags;
    levels.MiscFlags = desc.MiscFlags;
    return levels;
}

// When given, initial must point to one entry per mip level. MipLevels must already be a real
// count: zero has no test of its own here, because create_texture_3d fills it in first.
const char* texture_3d_fault(const Texture3DDesc& desc, const SubresourceData* initial) {
    const FormatInfo* format = format_info(desc.Format);
    if (!format)
        return "unknown format";
    // Depth counts towards the mip chain as much as width and height: a volume of 4 x 4 x 64 goes
    // on halving until its depth is 1, with the other sides held at 1.
    uint32_t largest = std::max({desc.Width, desc.Height, desc.Depth});
    if (desc.Width < 1 || desc.Height < 1 || desc.Depth < 1 || largest > largest_volume_side)
        return "size out of range";
    if (desc.MipLevels > full_mip_count(largest, 1))
        return "more mip levels than the size has";
    if ((format->flags & format_flag::block_compressed) &&
        (desc.Width % 4 != 0 || desc.Height % 4 != 0))
        return "block-compressed size not a multiple of 4";
    if (desc.BindFlags & ~(bind::shader_resource | bind::render_target | bind::unordered_access))
        return "bind flags a volume cannot have";
    if ((format->flags & format_flag::depth) ||
        ((format->flags & format_flag::block_compressed) &&
         (desc.BindFlags & (bind::render_target | bind::unordered_access))))
        return "depth format, or block-compressed output";
    if (desc.MiscFlags & ~resource_misc::generate_mips)
        return "misc flags a volume cannot have";
    if (const char* fault =
            usage_fault(desc.Usage, desc.CPUAccessFlags, desc.BindFlags,
                        bind::render_target | bind::unordered_access, initial != nullptr, false))
        return fault;
    if (initial) {
        for (uint32_t level = 0; level < desc.MipLevels; ++level) {
            // Sides halve per level and stop at 1: at level 3 a width of 32 becomes 4 and a height
            // of 4 becomes 1, where the bare shift would give 0. The slice pitch is held against
            // the caller's own row pitch, not the tightest one: with 4 rows and a row pitch of
            // 256, a slice needs at least 1024 bytes.
            uint32_t width = std::max(1u, desc.Width >> level);
            uint32_t rows = row_count(desc.Format, std::max(1u, desc.Height >> level));
            if (!initial[level].pSysMem ||
                initial[level].SysMemPitch < row_bytes(desc.Format, width) ||
                initial[level].SysMemSlicePitch < initial[level].SysMemPitch * rows)
                return "initial data missing or with pitches below the level's size";
        }
    }
    return nullptr;
}

bool is_volume(const Resource& resource) {
    return resource.get_type() == ResourceDimension::texture_3d;
}

// Depth slices of a volume view at a level; slices -1 takes the rest.
const char* depth_slices_fault(const Resource& resource, uint32_t level, uint32_t first,
                               uint32_t& slices) {
    // The level is used as a shift count, so range_fault must have accepted it before this call. A
    // volume 16 deep has 4 slices at level 2: first 1 with all ones gives 3, and first 4 gives 0,
    // which the range test refuses. The count is written back into the caller's description.
    uint32_t depth =
        std::max(1u, static_cast<const Texture3D&>(resource).texture_3d_desc().Depth >> level);
    if (slices == 0xFFFFFFFFu)
        slices = first < depth ? depth - first : 0;
    if (slices < 1 || uint64_t(first) + slices > depth)
        return "depth slices out of range";
    return nullptr;
}

bool is_buffer(const Resource& resource) {
    return resource.get_type() == ResourceDimension::buffer;
}

// A typed view format of the resource's family, or unknown given for a typed resource.
const char* view_format_fault(const Resource& resource, Format& format, bool depth_view) {
    // An unknown format is replaced in place by the resource's own, so the finished view holds a
    // definite one. A typeless resource therefore cannot be viewed without naming a format: its
    // own is typeless and is refused just below.
    const Texture2DDesc& desc = resource.texture_2d_desc();
    if (format == Format::unknown)
        format = desc.Format;
    const FormatInfo* info = format_info(format);
    if (!info || (info->flags & format_flag::typeless) || !view_format_fits(desc.Format, format))
        return "view format does not fit the resource";
    if (depth_view != ((info->flags & format_flag::depth) != 0))
        return depth_view ? "depth-stencil view of a format without depth"
                          : "colour view of a depth format";
    return nullptr;
}

// Levels and slices of a texture view; mip_levels all_levels takes the rest of the chain.
const char* range_fault(const Texture2DDesc& desc, uint32_t most_detailed, uint32_t& mip_levels,
                        uint32_t first_slice, uint32_t slices) {
    // This test must come first: with most_detailed beyond the end, the subtraction below would
    // wrap round to a huge count. In a chain of 10 levels, most_detailed 3 with all_levels gives
    // 7.
    if (most_detailed >= desc.MipLevels)
        return "mip levels out of range";
    if (mip_levels == all_levels)
        mip_levels = desc.MipLevels - most_detailed;
    if (mip_levels < 1 || most_detailed + mip_levels > desc.MipLevels)
        return "mip levels out of range";
    // The sum is taken in 64 bits because first_slice 0xFFFFFFFF plus 1 would be 0 in 32 bits and
    // pass.
    if (slices < 1 || uint64_t(first_slice) + slices > desc.ArraySize)
        return "array slices out of range";
    return nullptr;
}

// A view of a buffer: a structured one is viewed without a format and counts in its stride, any
// other with a typed element format that has none of the refused flags. The view must be a
// buffer view (as_buffer) over at least one element inside the buffer.
const char* buffer_view_fault(const Resource& resource, Format format, uint32_t refused_flags,
                              bool as_buffer, uint32_t first_element, uint32_t elements) {
    // The cast is only valid for a resource that is_buffer accepts, which the callers test first.
    const BufferDesc& buffer = static_cast<const Buffer&>(resource).buffer_desc();
    uint32_t element = 0;
    if (buffer.MiscFlags & resource_misc::buffer_structured) {
        if (format != Format::unknown)
            return "structured buffer viewed with a format";
        element = buffer.StructureByteStride;
    } else {
        const FormatInfo* info = format_info(format);
        if (!info || (info->flags & refused_flags))
            return "buffer view without a typed element format";
        element = info->bits_per_pixel / 8;
    }
    // The end of the view is turned into bytes and compared with the buffer's size: first 2 and 6
    // elements of 16 bytes end at 128, so a buffer of 128 bytes passes and one of 112 fails.
    // Widening before the addition keeps a large first_element from wrapping round to a small end.
    if (!as_buffer || elements < 1 ||
        (uint64_t(first_element) + elements) * element > buffer.ByteWidth)
        return "buffer elements out of range";
    return nullptr;
}

const char* shader_resource_view_fault(const Resource& resource, ShaderResourceViewDesc& desc) {
    // For textures desc is changed as it is checked: the format and level count are filled in, and
    // slice or level fields that the view dimension does not use are set to fixed values. The view
    // must be made from the result, not from what the application passed.
    const Texture2DDesc& texture = resource.texture_2d_desc();
    if (!(texture.BindFlags & bind::shader_resource))
        return "resource not bound as a shader resource";
    // Buffers leave here before view_format_fault, which goes by the resource's format: for a
    // buffer that is the r8_typeless of row_of_bytes, which says nothing about its elements.
    if (is_buffer(resource))
        return buffer_view_fault(
            resource, desc.Format,
            format_flag::typeless | format_flag::depth | format_flag::block_compressed,
            desc.ViewDimension == SrvDimension::buffer, desc.FirstElement, desc.NumElements);
    if (const char* fault = view_format_fault(resource, desc.Format, false))
        return fault;
    // Comparing the two answers refuses both mismatches at once, so the 3D case below can rely on
    // having a volume.
    if (is_volume(resource) != (desc.ViewDimension == SrvDimension::texture_3d))
        return "3D view of a resource that is not a volume, or a volume viewed otherwise";
    bool multisampled = texture.SampleDesc.Count > 1;
    bool cube = texture.MiscFlags & resource_misc::texture_cube;
    switch (desc.ViewDimension) {
    case SrvDimension::texture_2d:
        if (multisampled)
            return "2D view of a multisampled texture";
        desc.FirstArraySlice = 0;
        desc.ArraySize = 1;
        return range_fault(texture, desc.MostDetailedMip, desc.MipLevels, 0, 1);
    case SrvDimension::texture_2d_array:
        if (multisampled)
            return "2D array view of a multisampled texture";
        return range_fault(texture, desc.MostDetailedMip, desc.MipLevels, desc.FirstArraySlice,
                           desc.ArraySize);
    case SrvDimension::texture_2d_ms:
    case SrvDimension::texture_2d_ms_array:
        if (!multisampled)
            return "multisampled view of a single-sampled texture";
        // A multisampled texture has a single level, so whatever levels the description asks for
        // are overwritten rather than refused.
        desc.MostDetailedMip = 0;
        desc.MipLevels = 1;
        if (desc.ViewDimension == SrvDimension::texture_2d_ms) {
            desc.FirstArraySlice = 0;
            desc.ArraySize = 1;
        }
        return range_fault(texture, 0, desc.MipLevels, desc.FirstArraySlice, desc.ArraySize);
    case SrvDimension::texture_cube:
    case SrvDimension::texture_cube_array: {
        if (!cube)
            return "cube view of a texture not made as a cube";
        // The texture's slices and FirstArraySlice are counted in faces, but the view's ArraySize
        // in cubes. A view of 2 cubes from face 6 covers slices 6 to 17, so the texture needs at
        // least 18.
        uint32_t first = 0, faces = 6;
        if (desc.ViewDimension == SrvDimension::texture_cube_array) {
            first = desc.FirstArraySlice;
            faces = desc.ArraySize * 6;
        } else {
            desc.FirstArraySlice = 0;
            desc.ArraySize = 1;
        }
        return range_fault(texture, desc.MostDetailedMip, desc.MipLevels, first, faces);
    }
    case SrvDimension::texture_3d:
        desc.FirstArraySlice = 0;
        desc.ArraySize = 1;
        return range_fault(texture, desc.MostDetailedMip, desc.MipLevels, 0, 1);
    default:
        return "unknown view dimension";
    }
}

const char* depth_stencil_view_fault(const Resource& resource, DepthStencilViewDesc& desc) {
    // Volumes need no case of their own below, since texture_3d_fault refuses the depth-stencil
    // binding that the next test asks for.
    const Texture2DDesc& texture = resource.texture_2d_desc();
    if (is_buffer(resource) || !(texture.BindFlags & bind::depth_stencil))
        return "resource not bound as a depth-stencil target";
    if (const char* fault = view_format_fault(resource, desc.Format, true))
        return fault;
    if (desc.Flags)
        return "read-only depth-stencil views are not made";
    bool multisampled = texture.SampleDesc.Count > 1;
    // range_fault takes the level count by reference and may write to it, so the single level of
    // this view needs a variable.
    uint32_t one = 1;
    switch (desc.ViewDimension) {
    case DsvDimension::texture_2d:
    case DsvDimension::texture_2d_ms:
        if (multisampled != (desc.ViewDimension == DsvDimension::texture_2d_ms))
            return "view dimension does not match the sample count";
        desc.FirstArraySlice = 0;
        desc.ArraySize = 1;
        break;
    case DsvDimension::texture_2d_array:
    case DsvDimension::texture_2d_ms_array:
        if (multisampled != (desc.ViewDimension == DsvDimension::texture_2d_ms_array))
            return "view dimension does not match the sample count";
        break;
    default:
        return "unknown view dimension";
    }
    if (multisampled)
        desc.MipSlice = 0;
    return range_fault(texture, desc.MipSlice, one, desc.FirstArraySlice, desc.ArraySize);
}

const char* unordered_access_view_fault(const Resource& resource, UnorderedAccessViewDesc& desc) {
    const Texture2DDesc& texture = resource.texture_2d_desc();
    if (!(texture.BindFlags & bind::unordered_access))
        return "resource not bound for unordered access";
    // Any Flags at all make as_buffer false, so raw, append and counter views are refused along
    // with views of another dimension.
    if (is_buffer(resource))
        return buffer_view_fault(resource, desc.Format, format_flag::typeless | format_flag::depth,
                                 desc.ViewDimension == UavDimension::buffer && !desc.Flags,
                                 desc.FirstElement, desc.NumElements);
    if (const char* fault = view_format_fault(resource, desc.Format, false))
        return fault;
    if (is_volume(resource) != (desc.ViewDimension == UavDimension::texture_3d))
        return "3D view of a resource that is not a volume, or a volume viewed otherwise";
    uint32_t one = 1;
    switch (desc.ViewDimension) {
    case UavDimension::texture_2d:
        desc.FirstArraySlice = 0;
        desc.ArraySize = 1;
        break;
    case UavDimension::texture_2d_array:
        break;
    // For a volume FirstArraySlice and ArraySize hold depth slices, so range_fault gets a fixed 0
    // and 1 for the array and settles only the level.
    case UavDimension::texture_3d:
        if (const char* fault = range_fault(texture, desc.MipSlice, one, 0, 1))
            return fault;
        return depth_slices_fault(resource, desc.MipSlice, desc.FirstArraySlice, desc.ArraySize);
    default:
        return "unknown view dimension";
    }
    return range_fault(texture, desc.MipSlice, one, desc.FirstArraySlice, desc.ArraySize);
}

// The whole resource in its own format.
template <class Desc, class Dimension>
Desc whole_view(const Resource& resource, Dimension single, Dimension array, Dimension multi) {
    // Only the sample count and array size choose the dimension, so callers put volumes right
    // afterwards, and create_shader_resource_view cubes too.
    const Texture2DDesc& texture = resource.texture_2d_desc();
    Desc desc;
    desc.Format = texture.Format;
    desc.ViewDimension = texture.SampleDesc.Count > 1 ? multi
                         : texture.ArraySize > 1      ? array
                                                      : single;
    desc.ArraySize = texture.ArraySize;
    return desc;
}

} // namespace

Texture3D::Texture3D(Device* device, const Texture3DDesc& desc, BackendResource* backend)
    : Resource(device, ResourceDimension::texture_3d, levels_of(desc), backend), desc_(desc) {}

HResult Device::create_texture_3d(const Texture3DDesc* desc, const SubresourceData* initial,
                                  Texture3D** out) {
    if (out)
        *out = nullptr;
    if (!desc)
        return e_invalid_arg;
    Texture3DDesc complete = *desc;
    // Zero asks for the full chain. It is settled on a copy before the check, since the check, the
    // back end and the new object all work from the real count.
    if (complete.MipLevels == 0)
        complete.MipLevels =
            full_mip_count(std::max({complete.Width, complete.Height, complete.Depth}), 1);
    if (const char* fault = texture_3d_fault(complete, initial)) {
        report("create_texture_3d: %s (%u x %u x %u, format %u)", fault, desc->Width, desc->Height,
               desc->Depth, uint32_t(desc->Format));
        return e_invalid_arg;
    }
    // The description has passed by now, so a null out is a way to ask whether it is valid without
    // making anything; s_false says that it is.
    if (!out)
        return s_false;
    BackendResource* backend = nullptr;
    HResult result = backend_->create_texture_3d(complete, initial, &backend);
    if (failed(result))
        return result;
    *out = new Texture3D(this, complete, backend);
    return s_ok;
}

Buffer::Buffer(Device* device, const BufferDesc& desc, BackendResource* backend)
    : Resource(device, ResourceDimension::buffer, row_of_bytes(desc), backend), desc_(desc) {}

HResult Device::create_buffer(const BufferDesc* desc, const SubresourceData* initial,
                              Buffer** out) {
    // Cleared before any test, so that a caller who ignores the result finds null instead of an
    // old pointer.
    if (out)
        *out = nullptr;
    if (!desc)
        return e_invalid_arg;
    if (const char* fault = buffer_fault(*desc, initial)) {
        report("create_buffer: %s (%u bytes, usage %u, bind flags 0x%x)", fault, desc->ByteWidth,
               uint32_t(desc->Usage), desc->BindFlags);
        return e_invalid_arg;
    }
    if (!out)
        return s_false;
    BackendResource* backend = nullptr;
    // A buffer is a single run of bytes, so only the pointer is passed on and the pitches in
    // initial play no part.
    HResult result = backend_->create_buffer(*desc, initial ? initial->pSysMem : nullptr, &backend);
    if (failed(result))
        return result;
    *out = new Buffer(this, *desc, backend);
    return s_ok;
}

HResult Device::create_shader_resource_view(Resource* resource, const ShaderResourceViewDesc* desc,
                                            ShaderResourceView** out) {
    if (out)
        *out = nullptr;
    if (!resource || &resource->device() != this)
        return e_invalid_arg;
    ShaderResourceViewDesc complete;
    if (desc) {
        complete = *desc;
    } else if (is_buffer(*resource)) {
        // Nothing in the buffer's own description says which element format and range a view
        // should take, so there is no default to build.
        report("create_shader_resource_view: a buffer's view needs a description");
        return e_invalid_arg;
    } else {
        const Texture2DDesc& texture = resource->texture_2d_desc();
        complete = whole_view<ShaderResourceViewDesc>(*resource, SrvDimension::texture_2d,
                                                      SrvDimension::texture_2d_array,
                                                      SrvDimension::texture_2d_ms);
        if (is_volume(*resource)) {
            complete.ViewDimension = SrvDimension::texture_3d;
            complete.ArraySize = 1;
        } else if (texture.MiscFlags & resource_misc::texture_cube) {
            // An array of 12 slices becomes a cube array of 2, and one of 6 a single cube.
            // ArraySize is turned into cubes because shader_resource_view_fault multiplies it by 6
            // again to check the slices.
            complete.ViewDimension = texture.ArraySize > 6 ? SrvDimension::texture_cube_array
                                                           : SrvDimension::texture_cube;
            complete.ArraySize = texture.ArraySize / 6;
        }
    }
    if (const char* fault = shader_resource_view_fault(*resource, complete)) {
        report("create_shader_resource_view: %s", fault);
        return e_invalid_arg;
    }
    // The rules above are the platform's; the back end may still be unable to view this image in
    // that format. It is asked only now because the check has filled in complete.Format. Buffers
    // skip the question, as their views are judged by element alone.
    if (!is_buffer(*resource) && !backend_->can_view(resource->backend(), complete.Format)) {
        report("create_shader_resource_view: format %u cannot view this resource here",
               uint32_t(complete.Format));
        return e_invalid_arg;
    }
    if (!out)
        return s_false;
    *out = new ShaderResourceView(this, resource, complete);
    return s_ok;
}

HResult Device::create_depth_stencil_view(Resource* resource, const DepthStencilViewDesc* desc,
                                          DepthStencilView** out) {
    if (out)
        *out = nullptr;
    if (!resource || &resource->device() != this)
        return e_invalid_arg;
    // A buffer without a description needs no test here, unlike in the other two view methods,
    // because depth_stencil_view_fault refuses buffers outright.
    DepthStencilViewDesc complete =
        desc ? *desc
             : whole_view<DepthStencilViewDesc>(*resource, DsvDimension::texture_2d,
                                                DsvDimension::texture_2d_array,
                                                DsvDimension::texture_2d_ms);
    if (const char* fault = depth_stencil_view_fault(*resource, complete)) {
        report("create_depth_stencil_view: %s", fault);
        return e_invalid_arg;
    }
    if (!out)
        return s_false;
    *out = new DepthStencilView(this, resource, complete);
    return s_ok;
}

HResult Device::create_unordered_access_view(Resource* resource,
                                             const UnorderedAccessViewDesc* desc,
                                             UnorderedAccessView** out) {
    if (out)
        *out = nullptr;
    if (!resource || &resource->device() != this)
        return e_invalid_arg;
    if (!desc && is_buffer(*resource)) {
        report("create_unordered_access_view: a buffer's view needs a description");
        return e_invalid_arg;
    }
    // Without a description a multisampled texture gets the unknown dimension, which
    // unordered_access_view_fault then refuses.
    UnorderedAccessViewDesc complete =
        desc ? *desc
             : whole_view<UnorderedAccessViewDesc>(*resource, UavDimension::texture_2d,
                                                   UavDimension::texture_2d_array,
                                                   UavDimension::unknown);
    if (!desc && is_volume(*resource)) {
        complete.ViewDimension = UavDimension::texture_3d;
        // All ones asks for the whole depth; depth_slices_fault replaces it with the real count,
        // 32 for level 0 of a volume 32 deep.
        complete.ArraySize = 0xFFFFFFFFu;
    }
    if (const char* fault = unordered_access_view_fault(*resource, complete)) {
        report("create_unordered_access_view: %s", fault);
        return e_invalid_arg;
    }
    if (!is_buffer(*resource) && !backend_->can_view(resource->backend(), complete.Format)) {
        report("create_unordered_access_view: format %u cannot view this resource here",
               uint32_t(complete.Format));
        return e_invalid_arg;
    }
    if (!out)
        return s_false;
    *out = new UnorderedAccessView(this, resource, complete);
    return s_ok;
}

} // namespace korvalin::d3d11
