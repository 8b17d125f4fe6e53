#include "renderer/d3d11/d3d_geometry_creator.h"

namespace korvalin {

// The least form until the layer's buffers exist: entries are marked, nothing is made.

void D3DGeometryCreator::create_vertex_stream(StreamEntry& entry,
                                              const RenderVertexStream& description, const void*) {
    entry.data = nullptr;
    entry.stride_or_format = description.stride;
    entry.count = description.vertex_count;
    entry.streamed = 0;
    entry.valid = 1;
}

void D3DGeometryCreator::update_vertex_stream(StreamEntry&, const RenderVertexStream&,
                                              const void*) {}

void D3DGeometryCreator::create_index_stream(StreamEntry& entry,
                                             const RenderIndexStream& description, const void*) {
    entry.data = nullptr;
    entry.stride_or_format = description.index_32 ? 42 : 57;
    entry.count = description.index_count;
    entry.streamed = 0;
    entry.valid = 1;
}

void D3DGeometryCreator::update_index_stream(StreamEntry&, const RenderIndexStream&, const void*) {}

void D3DGeometryCreator::release_stream(StreamEntry& entry) {
    if (D3DResourceHolder* holder = entry.holder())
        delete_object(*allocator_, holder);
    entry.data = nullptr;
    entry.valid = 0;
}

void D3DGeometryCreator::create_typed_buffer(TypedBufferEntry& entry, const RenderTypedBuffer&,
                                             const void*) {
    entry.holder = nullptr;
    entry.capacity = 0;
    entry.valid = 1;
}

void D3DGeometryCreator::update_typed_buffer(TypedBufferEntry&, const RenderTypedBuffer&,
                                             const void*) {}

void D3DGeometryCreator::release_typed_buffer(TypedBufferEntry& entry) {
    if (entry.holder)
        delete_object(*allocator_, entry.holder);
    entry.holder = nullptr;
    entry.view.reset();
    entry.valid = 0;
}

void D3DGeometryCreator::describe_vertex_declaration(VertexDeclarationEntry&,
                                                     const RenderVertexDeclaration&) {}

} // namespace korvalin
