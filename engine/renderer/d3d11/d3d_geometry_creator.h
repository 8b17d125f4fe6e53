// D3DGeometryCreator: the buffers behind vertex streams (kind 5), index streams (kind 6) and
// typed buffers (kind 7), and the element lists of vertex declarations (kind 9).
//
// Streams and typed buffers are made once (mode 0), updatable in place (mode 1), or, streams
// only, kept as the caller's CPU data and uploaded at every draw (mode 2, no device object). An
// update that does not fit the current buffer makes it again. Declarations give one input element
// per channel, offsets running per input slot.
//
// Owned by the resource manager; render thread, except updates asked for by batch executors,
// which go through the device's immediate context. Nothing is reported: a buffer that cannot be
// made stays null.
#pragma once

#include "platform/d3d11/d3d11.h"
#include "renderer/d3d11/d3d_resource_entries.h"
#include "renderer/resources/render_resource.h"

namespace korvalin {

class D3DGeometryCreator {
public:
    // d3d_device: the resource manager's slot of the device, null until the device is made.
    // Holders come from the allocator.
    D3DGeometryCreator(d3d11::Device* const* d3d_device, Allocator& allocator)
        : d3d_device_(d3d_device), allocator_(&allocator) {}

    // data: the initial content, or null.
    void create_vertex_stream(StreamEntry& entry, const RenderVertexStream& description,
                              const void* data);
    // data: the stream's whole content. With ranges, only those bytes of it are copied while the
    // buffer holds the description's size; a buffer made again takes the data whole.
    void update_vertex_stream(StreamEntry& entry, const RenderVertexStream& description,
                              const void* data, const ByteRange* ranges = nullptr,
                              u32 range_count = 0);
    void create_index_stream(StreamEntry& entry, const RenderIndexStream& description,
                             const void* data);
    void update_index_stream(StreamEntry& entry, const RenderIndexStream& description,
                             const void* data, const ByteRange* ranges = nullptr,
                             u32 range_count = 0);
    // Unless the stream is streamed from CPU memory; the entry is no longer valid.
    void release_stream(StreamEntry& entry);
    void create_typed_buffer(TypedBufferEntry& entry, const RenderTypedBuffer& description,
                             const void* data);
    void update_typed_buffer(TypedBufferEntry& entry, const RenderTypedBuffer& description,
                             const void* data);
    void release_typed_buffer(TypedBufferEntry& entry);
    // Fills the entry's element list from the channels; the resource manager marks it described.
    void describe_vertex_declaration(VertexDeclarationEntry& entry,
                                     const RenderVertexDeclaration& description);

private:
    d3d11::Device* const* d3d_device_;
    Allocator* allocator_;
};

} // namespace korvalin
