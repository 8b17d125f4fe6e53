/*
 * Builds and refills the GPU buffers for vertices, indices and typed shader data, and turns vertex
 * declarations into input elements. A streamed stream gets no buffer: its entry just points at the
 * caller's memory. For the others, an update copies into the existing buffer if the data fits and
 * makes a larger one if not. Copies and maps go through the device's immediate context, which
 * Direct3D 11 does not let two threads use at once.
 */
#include "renderer/d3d11/d3d_geometry_creator.h"

#include <algorithm>
#include <cstring>

namespace korvalin {

using namespace d3d11;

namespace {

// Modes other than these two get a buffer of default usage at creation.
constexpr u32 stream_immutable = 0;
constexpr u32 stream_streamed = 2;

// One text per semantic: the input-layout cache compares the names by address.
constexpr const char* semantic_names[] = {"POSITION", "NORMAL", "TANGENT",      "BINORMAL",
                                          "TEXCOORD", "COLOR",  "BLENDINDICES", "BLENDWEIGHTS"};

struct ChannelType {
    Format format;
    u32 bytes;
};

// Indexed by VertexChannel::type. An entry of unknown format still has its byte count, so the
// channels after it in the stream keep their offsets.
constexpr ChannelType channel_types[] = {
    {Format::r32_float, 4},
    {Format::r32g32_float, 8},
    {Format::r32g32b32_float, 12},
    {Format::r32g32b32a32_float, 16},
    {Format::r8g8b8a8_unorm, 4},
    {Format::r16_sint, 2},
    {Format::r16g16_sint, 4},
    {Format::unknown, 6},
    {Format::r16g16b16a16_sint, 8},
    {Format::r32_sint, 4},
    {Format::r32g32_sint, 8},
    {Format::r32g32b32_sint, 12},
    {Format::r32g32b32a32_sint, 16},
    {Format::unknown, 4},
    {Format::r16_float, 2},
    {Format::r16g16_float, 4},
    {Format::unknown, 6},
    {Format::r16g16b16a16_float, 8},
};

struct TypedElement {
    Format format;
    u32 bytes;
};

constexpr TypedElement typed_elements[] = {{Format::r32g32b32a32_float, 16},
                                           {Format::r16g16b16a16_float, 8}};

// A holder for a new buffer; null when the buffer cannot be made.
D3DResourceHolder* make_buffer(Allocator& allocator, Device* device, const BufferDesc& desc,
                               const void* data) {
    auto* holder = make_object<D3DResourceHolder>(allocator);
    // Without a device, or if creation fails, the caller still gets a holder, with no resource in
    // it; null means the holder itself could not be allocated.
    if (!holder || !device)
        return holder;
    SubresourceData initial{data, desc.ByteWidth, 0};
    Ref<Buffer> buffer;
    if (succeeded(device->create_buffer(&desc, data ? &initial : nullptr, buffer.put())))
        holder->resource = Ref<Resource>(buffer.get());
    holder->view_dimension = 1;
    return holder;
}

Resource* buffer_of(const D3DResourceHolder* holder) {
    return holder ? holder->resource.get() : nullptr;
}

// The first size bytes of data into the buffer, whole or, with ranges, only those of them that
// lie below size.
void copy_into(Device* device, Resource* buffer, const void* data, u32 size,
               const ByteRange* ranges, u32 range_count) {
    DeviceContext& context = device->immediate();
    if (range_count == 0) {
        // For a buffer the box counts bytes along x, and the other two axes span 0 to 1.
        Box bytes{0, 0, 0, size, 1, 1};
        context.update_subresource(buffer, 0, &bytes, data, size, size);
        return;
    }
    for (u32 i = 0; i < range_count; ++i) {
        u32 first = ranges[i].offset;
        // This check also keeps size - first below from wrapping. With size 100, a range of 50
        // bytes at 80 ends at 80 + min(50, 20) = 100, and one at 100 is skipped.
        if (first >= size)
            continue;
        u32 end = first + std::min(ranges[i].size, size - first);
        Box bytes{first, 0, 0, end, 1, 1};
        context.update_subresource(buffer, 0, &bytes, static_cast<const u8*>(data) + first,
                                   end - first, end - first);
    }
}

} // namespace

void D3DGeometryCreator::create_vertex_stream(StreamEntry& entry,
                                              const RenderVertexStream& description,
                                              const void* data) {
    entry.stride_or_format = description.stride;
    entry.count = description.vertex_count;
    entry.valid = 1;
    if (description.mode == stream_streamed) {
        // Only the pointer is kept, so the memory must outlive its use through this entry.
        entry.data = const_cast<void*>(data);
        entry.streamed = 1;
        return;
    }
    entry.streamed = 0;
    // This empty holder stays only if the test below returns; otherwise the one from make_buffer
    // replaces it. An update with data finds no resource in it and makes the buffer then.
    D3DResourceHolder* holder = make_object<D3DResourceHolder>(*allocator_);
    entry.data = holder;
    u32 size = description.vertex_count * description.stride;
    // An immutable stream without data, or of no vertices, has no buffer.
    if (!holder || size == 0 || (description.mode == stream_immutable && !data))
        return;
    delete_object(*allocator_, holder);
    BufferDesc desc;
    desc.ByteWidth = size;
    desc.Usage = description.mode == stream_immutable ? Usage::immutable : Usage::default_usage;
    desc.BindFlags = description.extra_bind_flags | bind::vertex_buffer;
    entry.data = make_buffer(*allocator_, *d3d_device_, desc, data);
}

void D3DGeometryCreator::update_vertex_stream(StreamEntry& entry,
                                              const RenderVertexStream& description,
                                              const void* data, const ByteRange* ranges,
                                              u32 range_count) {
    // A streamed entry just takes the new pointer, stride and count; the ranges do not matter, as
    // nothing is copied.
    if (entry.streamed) {
        entry.data = const_cast<void*>(data);
        entry.stride_or_format = description.stride;
        entry.count = description.vertex_count;
        return;
    }
    u32 size = description.vertex_count * description.stride;
    if (size == 0 || !data)
        return;
    Device* device = *d3d_device_;
    Resource* buffer = buffer_of(entry.holder());
    // count times stride is the buffer's capacity, and a copy in place leaves both alone. With 100
    // vertices of 32 bytes, 3200 in all, 150 of 20 bytes (3000) are copied in place, while 120 of
    // 32 (3840) need a new buffer.
    if (size <= entry.count * entry.stride_or_format && buffer) {
        copy_into(device, buffer, data, size, ranges, range_count);
        return;
    }
    // Set only now, since the test above needs the old values. The new buffer has no earlier
    // contents, so all of data goes in and the ranges are ignored.
    entry.count = description.vertex_count;
    entry.stride_or_format = description.stride;
    if (D3DResourceHolder* old = entry.holder())
        delete_object(*allocator_, old);
    BufferDesc desc;
    desc.ByteWidth = size;
    // Usage is not taken from the mode here, unlike at creation.
    desc.BindFlags = description.extra_bind_flags | bind::vertex_buffer;
    entry.data = make_buffer(*allocator_, device, desc, data);
}

void D3DGeometryCreator::create_index_stream(StreamEntry& entry,
                                             const RenderIndexStream& description,
                                             const void* data) {
    u32 index_bytes = description.index_32 ? 4 : 2;
    // An index stream keeps its format where a vertex stream keeps its stride; update_index_stream
    // works the index width out from it.
    entry.stride_or_format = u32(description.index_32 ? Format::r32_uint : Format::r16_uint);
    entry.count = description.index_count;
    entry.valid = 1;
    if (description.mode == stream_streamed) {
        entry.data = const_cast<void*>(data);
        entry.streamed = 1;
        return;
    }
    entry.streamed = 0;
    u32 size = description.index_count * index_bytes;
    BufferDesc desc;
    desc.ByteWidth = size;
    desc.Usage = description.mode == stream_immutable ? Usage::immutable : Usage::default_usage;
    desc.BindFlags = bind::index_buffer;
    // Direct3D 11 refuses an immutable buffer without initial data and a buffer of zero width. The
    // entry gets an empty holder instead, which an update with data replaces.
    if (size == 0 || (description.mode == stream_immutable && !data))
        entry.data = make_object<D3DResourceHolder>(*allocator_);
    else
        entry.data = make_buffer(*allocator_, *d3d_device_, desc, data);
}

void D3DGeometryCreator::update_index_stream(StreamEntry& entry,
                                             const RenderIndexStream& description, const void* data,
                                             const ByteRange* ranges, u32 range_count) {
    u32 format = u32(description.index_32 ? Format::r32_uint : Format::r16_uint);
    if (entry.streamed) {
        entry.data = const_cast<void*>(data);
        entry.stride_or_format = format;
        entry.count = description.index_count;
        return;
    }
    u32 size = description.index_count * (description.index_32 ? 4 : 2);
    if (size == 0 || !data)
        return;
    // The old capacity in bytes, from the old format: 300 indices of 16 bits make 600, so 200 of
    // 32 bits, 800 bytes, do not fit.
    u32 current = (entry.stride_or_format == u32(Format::r16_uint) ? 2 : 4) * entry.count;
    Device* device = *d3d_device_;
    Resource* buffer = buffer_of(entry.holder());
    if (size <= current && buffer) {
        copy_into(device, buffer, data, size, ranges, range_count);
        return;
    }
    entry.count = description.index_count;
    entry.stride_or_format = format;
    if (D3DResourceHolder* old = entry.holder())
        delete_object(*allocator_, old);
    BufferDesc desc;
    desc.ByteWidth = size;
    desc.BindFlags = bind::index_buffer;
    entry.data = make_buffer(*allocator_, device, desc, data);
}

void D3DGeometryCreator::release_stream(StreamEntry& entry) {
    // A streamed entry's data belongs to the caller, so this relies on holder() giving null for
    // it.
    if (D3DResourceHolder* holder = entry.holder())
        delete_object(*allocator_, holder);
    entry.data = nullptr;
    entry.valid = 0;
}

void D3DGeometryCreator::create_typed_buffer(TypedBufferEntry& entry,
                                             const RenderTypedBuffer& description,
                                             const void* data) {
    entry.holder = make_object<D3DResourceHolder>(*allocator_);
    entry.view.reset();
    // Zero capacity sends the call below down its buffer-making branch for whatever size other
    // than 0.
    entry.capacity = 0;
    entry.valid = 1;
    update_typed_buffer(entry, description, data);
}

void D3DGeometryCreator::update_typed_buffer(TypedBufferEntry& entry,
                                             const RenderTypedBuffer& description,
                                             const void* data) {
    u32 size = description.size;
    Device* device = *d3d_device_;
    if (size == 0 || !device || !entry.holder)
        return;
    bool dynamic = description.dynamic == 1;
    // Element types from 2 on are treated as type 0.
    const TypedElement& element =
        typed_elements[description.element_type < 2 ? description.element_type : 0];
    // The capacity only grows: a smaller update reuses the buffer and its view, which still spans
    // the size it was made for.
    if (size > entry.capacity) {
        entry.capacity = size;
        BufferDesc desc;
        desc.ByteWidth = size;
        desc.Usage = dynamic ? Usage::dynamic : Usage::default_usage;
        desc.CPUAccessFlags = dynamic ? cpu_access::write : 0;
        desc.BindFlags = bind::shader_resource;
        SubresourceData initial{data, size, 0};
        Ref<Buffer> buffer;
        // A dynamic buffer starts without data and is filled by the map below. The result is not
        // checked here because a null buffer tells of failure.
        device->create_buffer(&desc, !dynamic && data ? &initial : nullptr, buffer.put());
        entry.holder->resource = Ref<Resource>(buffer.get());
        entry.holder->view_dimension = 1;
        // The old view refers to the buffer just replaced.
        entry.view.reset();
        if (!buffer)
            return;
        if (dynamic && data) {
            MappedSubresource mapped;
            if (succeeded(
                    device->immediate().map(buffer.get(), 0, Map::write_discard, 0, &mapped))) {
                std::memcpy(mapped.pData, data, size);
                device->immediate().unmap(buffer.get(), 0);
            }
        }
        ShaderResourceViewDesc view;
        view.Format = element.format;
        view.ViewDimension = SrvDimension::buffer;
        // Whole elements only: 100 bytes of the 16-byte type give 6, of the 8-byte type 12.
        view.NumElements = size / element.bytes;
        device->create_shader_resource_view(buffer.get(), &view, entry.view.put());
        return;
    }
    Resource* buffer = entry.holder->resource.get();
    if (!buffer || !data)
        return;
    if (dynamic) {
        MappedSubresource mapped;
        // Discarding leaves the bytes past size undefined, whereas the boxed copy further down
        // keeps them.
        if (succeeded(device->immediate().map(buffer, 0, Map::write_discard, 0, &mapped))) {
            std::memcpy(mapped.pData, data, size);
            device->immediate().unmap(buffer, 0);
        }
        return;
    }
    Box bytes{0, 0, 0, size, 1, 1};
    device->immediate().update_subresource(buffer, 0, &bytes, data, size, 0);
}

void D3DGeometryCreator::release_typed_buffer(TypedBufferEntry& entry) {
    if (entry.holder)
        delete_object(*allocator_, entry.holder);
    entry.holder = nullptr;
    entry.view.reset();
    entry.valid = 0;
}

void D3DGeometryCreator::describe_vertex_declaration(VertexDeclarationEntry& entry,
                                                     const RenderVertexDeclaration& description) {
    constexpr u32 slots = 16;
    // The next free byte of each stream. Channels are packed in the order listed: types of 12, 12
    // and 8 bytes in one stream get offsets 0, 12 and 24, while another stream starts from 0
    // again.
    u32 offsets[slots] = {};
    entry.elements.clear();
    u32 count = description.channel_count < RenderVertexDeclaration::max_channels
                    ? description.channel_count
                    : RenderVertexDeclaration::max_channels;
    for (u32 i = 0; i < count; ++i) {
        const VertexChannel& channel = description.channels[i];
        InputElementDesc element;
        element.SemanticName = channel.semantic < std::size(semantic_names)
                                   ? semantic_names[channel.semantic]
                                   : nullptr;
        element.SemanticIndex = channel.semantic_index;
        ChannelType type = channel.type < std::size(channel_types)
                               ? channel_types[channel.type]
                               : ChannelType{Format::unknown, 0};
        element.Format = type.format;
        u32 slot = channel.stream < slots ? channel.stream : slots - 1;
        element.InputSlot = channel.stream;
        element.AlignedByteOffset = offsets[slot];
        offsets[slot] += type.bytes;
        element.InputSlotClass = channel.per_instance ? InputClassification::per_instance_data
                                                      : InputClassification::per_vertex_data;
        // Direct3D 11 wants 0 for per-vertex data; 1 moves on by one element per instance.
        element.InstanceDataStepRate = channel.per_instance ? 1 : 0;
        entry.elements.push_back(element);
    }
}

} // namespace korvalin
