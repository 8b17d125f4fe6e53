// The pool entries the resource manager keeps behind render resource handles, which the parts
// that make and use Direct3D objects fill and read.
//
// Plain records owned by the resource manager's pools (entries move when a pool grows, so a
// pointer to one lasts only until the next creation). Render thread only, except that executors
// on worker threads read them during a parallel dispatch, when nothing writes them.
#pragma once

#include "foundation/containers/array.h"
#include "platform/d3d11/d3d11.h"

namespace korvalin::d3d11 {
class InputLayout;
} // namespace korvalin::d3d11

namespace korvalin {

class D3DShaderStage;

// The Direct3D resource behind a texture or buffer entry, allocated from the resource manager's
// allocator by the creator that fills it and freed by the one that releases it.
struct D3DResourceHolder {
    virtual ~D3DResourceHolder() = default;

    // The shader-resource view dimension that describes the resource: 1 buffer, 4 2D, 5 2D array,
    // 8 3D, 9 cube, 10 cube array; 0 when not set.
    u32 view_dimension = 0;
    d3d11::Ref<d3d11::Resource> resource;
};

// A texture made from data (kind 0). Where the sRGB view would equal the linear one it holds a
// second reference to the same view.
struct TextureEntry {
    D3DResourceHolder* holder = nullptr;
    d3d11::Ref<d3d11::ShaderResourceView> view;
    d3d11::Ref<d3d11::ShaderResourceView> srgb_view;
    u8 valid = 0;
    // Of all the initial data.
    u32 byte_size = 0;
};

// A render target (kinds 1 to 3): its texture and the views it is drawn through, one per array
// slice. Where a format's sRGB view would equal its linear one, the sRGB list holds a second
// reference to the same view.
struct RenderTargetEntry {
    explicit RenderTargetEntry(Allocator& allocator)
        : views(allocator), srgb_views(allocator), depth_views(allocator) {}

    // The description's kind and handle.
    u32 kind = 0;
    u32 handle = 0xFFFFFFFFu;
    d3d11::Ref<d3d11::Texture2D> texture;
    // The shader-resource view dimension that describes the texture: 4 2D, 5 2D array, 9 cube,
    // 10 cube array, 8 volume; 0 when nothing was made.
    u32 view_dimension = 0;
    Array<d3d11::Ref<d3d11::RenderTargetView>> views;
    Array<d3d11::Ref<d3d11::RenderTargetView>> srgb_views;
    Array<d3d11::Ref<d3d11::DepthStencilView>> depth_views;
    d3d11::Ref<d3d11::ShaderResourceView> shader_view;
    d3d11::Ref<d3d11::ShaderResourceView> srgb_shader_view;
    d3d11::Ref<d3d11::UnorderedAccessView> unordered_view;
    // A volume target's texture (texture stays empty).
    d3d11::Ref<d3d11::Texture3D> volume;
    // Format 12: a structured buffer instead of a texture.
    d3d11::Ref<d3d11::Buffer> buffer;
    u8 created = 0;
    u8 depth_target = 0;
    u32 byte_size = 0;
};

struct ConstantBufferEntry {
    D3DResourceHolder* holder = nullptr;
    u8 valid = 0;
    u32 byte_size = 0;
};

// A vertex stream (kind 5) or an index stream (kind 6).
struct StreamEntry {
    // The holder, or the caller's CPU data when the stream is streamed at every draw.
    void* data = nullptr;
    // Vertex stream: the stride in bytes; index stream: the index format (42 32-bit, 57 16-bit).
    u32 stride_or_format = 0;
    u32 count = 0;
    u8 streamed = 0;
    u8 valid = 0;

    D3DResourceHolder* holder() const {
        return streamed ? nullptr : static_cast<D3DResourceHolder*>(data);
    }
};

// A buffer that shaders read through a typed view (kind 7).
struct TypedBufferEntry {
    D3DResourceHolder* holder = nullptr;
    d3d11::Ref<d3d11::ShaderResourceView> view;
    u32 capacity = 0;
    u8 valid = 0;
};

// An input layout made for a vertex declaration and one vertex shader; the layout carries one
// reference in the resource manager's input-layout cache.
struct InputLayoutPair {
    const D3DShaderStage* vertex_shader;
    d3d11::InputLayout* layout;
};

// A vertex declaration (kind 9): its element list, and the input layouts made from it so far,
// one per vertex shader.
struct VertexDeclarationEntry {
    explicit VertexDeclarationEntry(Allocator& allocator) : pairs(allocator), elements(allocator) {}

    PodArray<InputLayoutPair> pairs;
    PodArray<d3d11::InputElementDesc> elements;
    u8 described = 0;
};

} // namespace korvalin
