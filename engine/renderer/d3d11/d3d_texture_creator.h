// D3DTextureCreator: makes, updates, copies and releases the Direct3D objects of textures made
// from data (kind 0) and of render targets (kinds 1 to 3), and owns the mapping from the
// engine's pixel-format codes to the formats of a resource (typeless) and of its linear, sRGB and
// depth-stencil views.
//
// Textures from data get their linear and sRGB shader-resource views. Render targets get every
// view their binding allows: shader-resource views, render-target views per array slice,
// depth-stencil views per array slice and an unordered-access view; format 12 makes a structured
// buffer target instead. Volumes are 3D textures: a volume target has one render-target view over
// all its depth slices and no sRGB one.
//
// Owned by the resource manager; render thread, except update and copy, which run on the
// executor's context. Failure: a creation the layer refuses leaves the entry without that object,
// and every later use treats a missing object as nothing bound.
#pragma once

#include "platform/d3d11/d3d11.h"
#include "renderer/d3d11/d3d_resource_entries.h"
#include "renderer/resources/render_resource.h"
#include "renderer/resources/render_resource_context.h"

namespace korvalin {

class D3DRenderContextExecutor;
class D3DRenderDevice;

// The formats of one engine pixel-format code; all unknown for codes without a Direct3D 11
// format (20 and up).
struct PixelFormatFormats {
    d3d11::Format resource;
    d3d11::Format linear;
    d3d11::Format srgb;
    d3d11::Format depth_stencil;
};
PixelFormatFormats pixel_format_formats(u32 code);

// One subresource of a texture from data: where its bytes are and how they are laid out.
struct TextureSubresource {
    const void* data;
    u32 row_pitch;
    u32 slice_pitch;
    u32 rows;
};

class D3DTextureCreator {
public:
    // d3d_device: the manager's slot of the device, null until the device is made. Holders and
    // scratch copies come from the allocator.
    D3DTextureCreator(D3DRenderDevice& device, d3d11::Device* const* d3d_device,
                      Allocator& allocator)
        : device_(&device), d3d_device_(d3d_device), allocator_(&allocator) {}

    // Kind 0, from the head of its create command and one data pointer per subresource (null:
    // no data). Format 0 data holds blue before red: a copy with the two exchanged is what the
    // device gets, so the caller's data can make the texture again.
    void create_texture(TextureEntry& entry, const CreateTexturePayload& description,
                        const PodArray<u64>* data);
    // Through the executor's context; description is the texture's own (kind 0), whose data
    // pointers give the new levels. Only 2D textures are updated: with the same format, size and
    // levels each level is replaced in place, else the texture is made again.
    void update_texture(D3DRenderContextExecutor& executor, TextureEntry& entry,
                        const RenderResource& description, const void* data);
    void release_texture(TextureEntry& entry);
    // Subresource 0 of the source into subresource 0 of the destination at (0, 0, 0), limited to
    // the box when one is given, on the executor's context.
    void copy(D3DRenderContextExecutor& executor, d3d11::Resource* destination,
              d3d11::Resource* source, const d3d11::Box* box);

    // Kinds 1 and 2; a kind-2 description is sized from its dependency first.
    void create_render_target(RenderTargetEntry& entry, RenderTarget& description);
    // Kind 3: takes the size of the window's swap chain and its buffer 0.
    void create_back_buffer_target(RenderTargetEntry& entry, BackBufferTarget& description);
    void release_render_target(RenderTargetEntry& entry);

private:
    void create_buffer_target(RenderTargetEntry& entry, d3d11::Device& device,
                              const RenderTarget& description);
    void create_volume_target(RenderTargetEntry& entry, d3d11::Device& device,
                              const d3d11::Texture2DDesc& planes, u32 depth,
                              const PixelFormatFormats& formats);
    void create_volume(TextureEntry& entry, d3d11::Device& device,
                       const CreateTexturePayload& description, const PixelFormatFormats& formats,
                       const Array<TextureSubresource>& layout, u64 total);

    D3DRenderDevice* device_;
    d3d11::Device* const* d3d_device_;
    Allocator* allocator_;
};

// The subresources of a texture description in the order its data pointers come (2D and cube:
// face by face, each face's levels from the largest; volume: level by level, each level's depth
// slices), with the total byte size. out receives one entry per data pointer the layout needs;
// missing pointers are null.
u64 texture_subresources(const CreateTexturePayload& description, const PodArray<u64>* data,
                         Array<TextureSubresource>& out);

} // namespace korvalin
