// RenderResource: the platform-independent description of one GPU resource. Every description
// starts with its kind and its handle; several are copied byte for byte into command streams, so
// their layouts are formats (the sizes are checked below, the offsets are the field order).
//
// A description gets its handle when it is allocated in a RenderResourceContext, at once, so that
// commands referring to it can be recorded before the GPU object exists; it loses it (-1 again)
// when it is released there. The slot behind the handle goes back to the device's pool only after
// the destroy command has been executed.
//
// Owned by whoever describes the resource (render objects, the render configuration, loaders);
// the back end owns the GPU object behind the handle. Plain data: no threads, no failure.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/types.h"

namespace korvalin {

class RenderResourceRegistry;
class RenderWindow;
struct RenderTarget;
struct SizedRenderTarget;

enum RenderResourceKind : u32 {
    render_resource_texture = 0,
    render_resource_render_target = 1,
    // Sized after another resource, with one real copy per swap chain.
    render_resource_sized_render_target = 2,
    render_resource_back_buffer = 3,
    render_resource_constant_buffer = 4,
    render_resource_vertex_stream = 5,
    render_resource_index_stream = 6,
    render_resource_typed_buffer = 7,
    render_resource_unused = 8,
    render_resource_vertex_declaration = 9,
    render_resource_shader_program = 10,
    render_resource_kind_count = 11,
};

// (handle kind << 24) | slot; this value when the description has no GPU resource. The three
// render-target kinds share handle kind 1; every other kind is its own handle kind.
constexpr u32 no_render_handle = 0xFFFFFFFFu;
constexpr u32 render_handle_slot_mask = 0xFFFFFFu;
constexpr u32 render_handle_kind_shift = 24;

// Render targets sized after each other nest at most this deep; a longer chain is a cycle.
constexpr u32 max_size_chain = 16;

// A pixel format that a render target leaves to its dependency.
constexpr u32 pixel_format_unset = 37;

struct RenderResource {
    u32 kind;
    u32 handle = no_render_handle;

    // Puts a render target (kinds 1, 2 and 3) back to its initial values; the size fields and,
    // for kinds 2 and 3, the fields after the common head are left alone.
    static void init(RenderTarget& target, u32 kind);
    // Sizes a per-swap-chain copy from its dependency as it is on the copy's swap chain: the
    // dependency's size times the copy's scales, at least 1, rounded up to the alignments. A
    // dependency that does not resolve leaves the size as it is.
    static void resolve_size(SizedRenderTarget& copy, RenderResourceRegistry& registry);
};

// Kind 1, and the head of kinds 2 and 3 (80 bytes).
struct RenderTarget : RenderResource {
    RenderTarget() : RenderResource{render_resource_render_target} {}

    u32 pixel_format = pixel_format_unset;
    u32 image_type = 0; // 0 2D, 1 3D, 2 cube
    u32 reserved = 0;
    u32 width = 0;
    u32 height = 0;
    u32 layers = 0; // 3D: depth; otherwise the array size
    u32 mip_levels = 0;
    i32 swap_chain = -1; // -1: not bound to a swap chain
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
};
static_assert(sizeof(RenderTarget) == 80);

// Kind 3: a swap chain's back buffer, made and destroyed by the back end with its swap chain.
struct BackBufferTarget : RenderTarget {
    BackBufferTarget() { kind = render_resource_back_buffer; }

    RenderWindow* window = nullptr;
};
static_assert(sizeof(BackBufferTarget) == 88);

// Kind 2: follows the size of its dependency (a render target, another kind-2 target or the
// back-buffer alias).
struct SizedRenderTarget : RenderTarget {
    SizedRenderTarget() { kind = render_resource_sized_render_target; }

    RenderResource* dependency = nullptr;
    f32 w_scale = 1.0f;
    f32 h_scale = 1.0f;
    u32 width_align = 1;
    u32 height_align = 1;
};
static_assert(sizeof(SizedRenderTarget) == 104);

// Kind 0 (72 bytes). The data pointers are one per mip level and face or slice, in the order the
// back end expects.
struct RenderTexture : RenderResource {
    explicit RenderTexture(Allocator& allocator)
        : RenderResource{render_resource_texture}, data(allocator) {}

    u32 pixel_format = 0;
    u32 image_type = 0; // 0 2D, 1 3D, 2 cube
    u32 reserved = 0;
    u32 width = 0;
    u32 height = 0;
    u32 depth = 1; // or layers
    u32 mip_levels = 1;
    u32 reserved_2 = 0;
    PodArray<u64> data;
    u32 category = 0; // the texture-settings key
};
static_assert(sizeof(RenderTexture) == 72);

// Kind 4 (24 bytes).
struct RenderConstantBuffer : RenderResource {
    RenderConstantBuffer() : RenderResource{render_resource_constant_buffer} {}

    const void* data = nullptr;
    u32 size = 0;
    u32 reserved = 0;
};
static_assert(sizeof(RenderConstantBuffer) == 24);

// Where a stream's data is: source kind 0, an object whose second 8-byte word points at the data
// (a null object has none), read when the stream is created or updated: the owner hands over the
// PodArray that holds the data, so the array may grow in between; source kind 1, the data itself.
enum StreamSourceKind : u32 {
    stream_source_object = 0,
    stream_source_data = 1,
};
constexpr u64 stream_source_pointer_offset = 8;
static_assert(PodArray<u8>::data_pointer_offset() == stream_source_pointer_offset &&
              PodArray<u16>::data_pointer_offset() == stream_source_pointer_offset &&
              PodArray<f32>::data_pointer_offset() == stream_source_pointer_offset);

// Stream modes: 0 made once, 1 updatable, 2 streamed from CPU memory at every draw.
struct RenderVertexStream : RenderResource {
    RenderVertexStream() : RenderResource{render_resource_vertex_stream} {}

    u32 mode = 0;
    u32 reserved = 0;
    u32 vertex_count = 0;
    u32 stride = 0;
    u32 source_kind = stream_source_object;
    u32 reserved_2 = 0;
    const void* source = nullptr;
    u32 extra_bind_flags = 0;
    u32 reserved_3 = 0;
};
static_assert(sizeof(RenderVertexStream) == 48);

struct RenderIndexStream : RenderResource {
    RenderIndexStream() : RenderResource{render_resource_index_stream} {}

    u32 mode = 0;
    u32 reserved = 0;
    u32 index_count = 0;
    u32 index_32 = 0; // non-zero for 32-bit indices
    u32 source_kind = stream_source_object;
    u32 reserved_2 = 0;
    const void* source = nullptr;
};
static_assert(sizeof(RenderIndexStream) == 40);

// Kind 7 (32 bytes): element type 0 four 32-bit floats, 1 four 16-bit floats. The source is an
// object whose second 8-byte word points at the data, as a stream's of source kind 0.
struct RenderTypedBuffer : RenderResource {
    RenderTypedBuffer() : RenderResource{render_resource_typed_buffer} {}

    u32 size = 0;
    u32 element_type = 0;
    const void* source = nullptr;
    u32 dynamic = 0;
    u32 reserved = 0;
};
static_assert(sizeof(RenderTypedBuffer) == 32);

// Bytes [offset, offset + size) of a resource's data: the parts of a stream an update copies.
struct ByteRange {
    u32 offset;
    u32 size;
};

// The data of a stream (kinds 5 and 6) as its source kind says; 0 for other source kinds.
u64 stream_data_address(const RenderResource& stream);
// The data a source object points to with its second 8-byte word; 0 without an object.
u64 source_object_data(const void* source);

// One input element of a vertex declaration; semantic 0 is the position.
struct VertexChannel {
    u32 semantic;
    u32 type;
    u32 semantic_index;
    u32 stream;      // input slot 0-15
    u8 per_instance; // not 0: the channel advances per instance
};
static_assert(sizeof(VertexChannel) == 20);

// Kind 9 (332 bytes).
struct RenderVertexDeclaration : RenderResource {
    RenderVertexDeclaration() : RenderResource{render_resource_vertex_declaration} {}

    static constexpr u32 max_channels = 16;
    VertexChannel channels[max_channels] = {};
    u32 channel_count = 0;
};
static_assert(sizeof(RenderVertexDeclaration) == 332);

// Kind 10 (16 bytes): the create command carries the description's own address.
struct RenderShaderProgram : RenderResource {
    RenderShaderProgram() : RenderResource{render_resource_shader_program} {}

    const void* program = nullptr;
};
static_assert(sizeof(RenderShaderProgram) == 16);

} // namespace korvalin
