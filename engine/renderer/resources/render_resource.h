// RenderResource: the platform-independent description of one GPU resource. Every description
// starts with its kind and its handle; several are copied byte for byte into command streams, so
// their layouts are formats.
//
// Owned by whoever describes the resource (render objects, the render configuration, loaders);
// the back end owns the GPU object behind the handle. Plain data: no threads, no failure.
#pragma once

#include "foundation/types.h"

namespace korvalin {

// Declared with the layouts the render contexts and the render interface read; the render
// resource work completes it.
enum RenderResourceKind : u32 {
    render_resource_texture = 0,
    render_resource_render_target = 1,
    render_resource_sized_render_target = 2,
    render_resource_back_buffer = 3,
    render_resource_constant_buffer = 4,
    render_resource_vertex_stream = 5,
    render_resource_index_stream = 6,
    render_resource_typed_buffer = 7,
    render_resource_vertex_declaration = 9,
    render_resource_shader_program = 10,
};

// (handle kind << 24) | slot; this value when the description has no GPU resource.
constexpr u32 no_render_handle = 0xFFFFFFFFu;

struct RenderResource {
    u32 kind;
    u32 handle = no_render_handle;
};

// Kinds 1 (render target), 2 (sized by another resource, one copy per swap chain) and 3 (a swap
// chain's back buffer).
struct RenderTarget : RenderResource {
    u32 pixel_format = 37; // unset
    u32 image_type = 0;
    u32 reserved = 0;
    u32 width = 0;
    u32 height = 0;
    u32 layers = 0;
    u32 mip_levels = 0;
    i32 swap_chain = -1;
    u32 usage = 0xFFFFFFFFu;
    u32 cpu_access = 0xFFFFFFFFu;
    u32 bind_flags = 0xFFFFFFFFu;
    u32 sample_count = 1;
    u32 sample_quality = 0;
    f32 clear_colour[4] = {};
    u8 multisampled = 0;
    u8 reserved_byte = 0;
    u8 hint_needs_clearing = 0;
    u8 reserved_byte_2 = 0;
    // Kind 2: the resource whose size this one follows; kind 3: the window.
    void* dependency = nullptr;
};
static_assert(sizeof(RenderTarget) == 88);

} // namespace korvalin
