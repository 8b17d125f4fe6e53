// D3DTextureCreator: makes and releases the Direct3D objects behind render targets (kinds 1 to
// 3), and owns the mapping from the engine's pixel-format codes to the formats of a resource
// (typeless) and of its linear, sRGB and depth-stencil views.
//
// Render targets get their texture and their render-target views, one per array slice; a
// swap chain's back buffer is the swap chain's buffer 0. Volumes, buffer targets (format 12) and
// the shader-resource, depth-stencil and unordered-access views need the graphics layer's
// buffers, 3D textures and those views, which it does not have yet: such a target is created
// without them.
//
// Owned by the resource manager; render thread only. Failure: a creation the layer refuses
// leaves the entry without that object, and every later use treats a missing object as nothing
// bound.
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

class D3DTextureCreator {
public:
    // d3d_device: the manager's slot of the device, null until the device is made.
    D3DTextureCreator(D3DRenderDevice& device, d3d11::Device* const* d3d_device)
        : device_(&device), d3d_device_(d3d_device) {}

    // Kind 0, from the head of its create command and one data pointer per subresource (null:
    // no data). Not built yet: the entry is marked valid without a texture.
    void create_texture(TextureEntry& entry, const CreateTexturePayload& description,
                        const PodArray<u64>* data);
    // Through the executor's context; description is the texture's own (kind 0).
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
    D3DRenderDevice* device_;
    d3d11::Device* const* d3d_device_;
};

} // namespace korvalin
