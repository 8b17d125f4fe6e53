#include "renderer/device/render_context.h"

#include "foundation/fatal_error.h"
#include "renderer/resources/render_resource.h"

#include <cstring>

namespace korvalin {

namespace {

// Descriptions are formats: the stream records copy their leading bytes and read fields at fixed
// offsets.
constexpr u32 vertex_stream_bytes = 48;
constexpr u32 index_stream_bytes = 40;
constexpr u32 vertex_declaration_bytes = 332;
constexpr u32 texture_head_bytes = 36;
constexpr u32 typed_buffer_bytes = 32;
constexpr u32 constant_buffer_bytes = 24;

u32 read_u32(const void* description, u32 offset) {
    u32 value;
    std::memcpy(&value, static_cast<const u8*>(description) + offset, sizeof(value));
    return value;
}

const void* read_pointer(const void* description, u32 offset) {
    const void* value;
    std::memcpy(&value, static_cast<const u8*>(description) + offset, sizeof(value));
    return value;
}

void write_u32(u8* at, u32 value) {
    std::memcpy(at, &value, sizeof(value));
}

void write_u64(u8* at, u64 value) {
    std::memcpy(at, &value, sizeof(value));
}

} // namespace

u32 RenderContext::checked_size(u64 size) {
    if (size > 0xFFFFFFFFu)
        show_fatal_error("A render command of %llu bytes is too large",
                         static_cast<unsigned long long>(size));
    return u32(size);
}

RenderContext::RenderContext(Allocator& backing)
    : allocator_("RenderContext", backing), commands_(allocator_, initial_capacity),
      entries_(allocator_) {}

void RenderContext::reset() {
    commands_.clear();
    entries_.clear();
    state_block_open_ = false;
    pass_slot_ = no_pass_slot;
}

void RenderContext::add_entry(u64 key, u32 offset, u32 size, u32 flags) {
    u32 count = entries_.size();
    entries_.push_back({key, &commands_, offset, size, flags});
    if (entries_.size() == count)
        show_fatal_error("Out of memory for the sort entries of a render context");
}

void RenderContext::begin_state_block(u64 key) {
    state_block_open_ = true;
    state_block_key_ = key;
    add_entry(key, commands_.size(), 0, sort_entry_state_block);
}

void RenderContext::end_state_block() {
    state_block_open_ = false;
    SortEntry& block = entries_.back();
    block.size = commands_.size() - block.offset;
}

void RenderContext::set_render_target(u32 slot, const RenderResource* target, u32 view_index) {
    u8* payload = commands_.reserve_record(render_command_set_render_target, 24, payload_alignment);
    std::memset(payload, 0, 24);
    write_u32(payload, slot);
    write_u64(payload + 8, reinterpret_cast<u64>(target));
    write_u32(payload + 16, view_index);
}

void RenderContext::set_depth_stencil_target(const RenderResource* target, u32 view_index) {
    u8* payload =
        commands_.reserve_record(render_command_set_depth_stencil_target, 16, payload_alignment);
    std::memset(payload, 0, 16);
    write_u64(payload, reinterpret_cast<u64>(target));
    write_u32(payload + 8, view_index);
}

void RenderContext::set_viewports(u32 count, const RenderViewportRect* viewports) {
    u32 list = count * u32(sizeof(RenderViewportRect));
    u8* payload =
        commands_.reserve_record(render_command_set_viewports, 8 + list, payload_alignment);
    write_u32(payload, count);
    write_u32(payload + 4, 8);
    if (list != 0)
        std::memcpy(payload + 8, viewports, list);
}

void RenderContext::clear(u32 flags) {
    commands_.write_record(render_command_clear, &flags, sizeof(flags), payload_alignment);
}

void RenderContext::invalidate_targets() {
    u32 marker = 0xbeeff00d;
    commands_.write_record(render_command_invalidate_targets, &marker, sizeof(marker),
                           payload_alignment);
}

void RenderContext::set_max_resolve_count(i32 count) {
    commands_.write_record(render_command_set_max_resolve_count, &count, sizeof(count),
                           payload_alignment);
}

void RenderContext::copy_resource(u32 destination, u32 source, u64 key, const CopyRegion* region) {
    u32 offset = commands_.size();
    u8* payload = commands_.reserve_record(render_command_copy_resource, 40, payload_alignment);
    std::memset(payload, 0, 40);
    write_u32(payload, destination);
    write_u32(payload + 4, source);
    if (region) {
        std::memcpy(payload + 8, region, sizeof(CopyRegion));
        payload[32] = 1;
    }
    add_entry(key, offset, commands_.size() - offset, sort_entry_draw);
}

void RenderContext::generate_mips(u32 resource, u64 key) {
    u32 offset = commands_.size();
    commands_.write_record(render_command_generate_mips, &resource, sizeof(resource),
                           payload_alignment);
    add_entry(key, offset, commands_.size() - offset, sort_entry_draw);
}

void RenderContext::update_resource(const RenderResource* resource) {
    u32 offset = commands_.size();
    switch (resource->kind) {
    case render_resource_vertex_stream:
    case render_resource_index_stream: {
        bool vertices = resource->kind == render_resource_vertex_stream;
        u32 bytes = vertices ? vertex_stream_bytes : index_stream_bytes;
        u8* payload = commands_.reserve_record(vertices ? render_command_update_vertex_stream
                                                        : render_command_update_index_stream,
                                               bytes + 8, payload_alignment);
        std::memcpy(payload, resource, bytes);
        write_u64(payload + bytes, stream_data_address(*resource));
        break;
    }
    case render_resource_vertex_declaration:
        commands_.write_record(render_command_update_vertex_declaration, resource,
                               vertex_declaration_bytes, payload_alignment);
        break;
    case render_resource_texture: {
        // The data pointers are an Array at offset 40: u32 size, u32 capacity, element pointer.
        u32 count = read_u32(resource, 40);
        const void* list = read_pointer(resource, 48);
        u32 list_bytes = checked_size(u64(count) * 8);
        u8* payload = commands_.reserve_record(
            render_command_update_texture, checked_size(44 + u64(list_bytes)), payload_alignment);
        std::memcpy(payload, resource, texture_head_bytes);
        write_u32(payload + 36, count);
        write_u32(payload + 40, 44);
        if (list_bytes != 0)
            std::memcpy(payload + 44, list, list_bytes);
        break;
    }
    case render_resource_typed_buffer: {
        u32 size = read_u32(resource, 8);
        const void* source = read_pointer(resource, 16);
        u8* payload = commands_.reserve_record(render_command_update_typed_buffer,
                                               checked_size(40 + u64(size)), payload_alignment);
        std::memcpy(payload, resource, typed_buffer_bytes);
        write_u32(payload + 32, 40);
        write_u32(payload + 36, 0);
        const void* data = reinterpret_cast<const void*>(source_object_data(source));
        if (data)
            std::memcpy(payload + 40, data, size);
        else
            std::memset(payload + 40, 0, size);
        break;
    }
    case render_resource_constant_buffer: {
        const void* data = read_pointer(resource, 8);
        u32 size = read_u32(resource, 16);
        u8* payload = commands_.reserve_record(render_command_update_constant_buffer,
                                               checked_size(32 + u64(size)), payload_alignment);
        std::memcpy(payload, resource, constant_buffer_bytes);
        write_u32(payload + 24, 32);
        write_u32(payload + 28, 0);
        if (data)
            std::memcpy(payload + 32, data, size);
        else
            std::memset(payload + 32, 0, size);
        break;
    }
    default:
        return;
    }
    add_entry(0, offset, commands_.size() - offset, sort_entry_data);
}

u8* RenderContext::map_resource(const RenderResource* resource, u64 key,
                                const ShaderInstanceEntry* pass, u64 pass_mask) {
    u32 opcode;
    u32 head;
    u64 data_size;
    switch (resource->kind) {
    case render_resource_vertex_stream:
        opcode = render_command_map_vertex_stream;
        head = vertex_stream_bytes;
        data_size = u64(read_u32(resource, 20)) * read_u32(resource, 16);
        break;
    case render_resource_index_stream:
        opcode = render_command_map_index_stream;
        head = index_stream_bytes;
        data_size = u64(read_u32(resource, 16)) * (read_u32(resource, 20) ? 4 : 2);
        break;
    case render_resource_typed_buffer:
        opcode = render_command_map_typed_buffer;
        head = typed_buffer_bytes;
        data_size = read_u32(resource, 8);
        break;
    default:
        return nullptr;
    }
    u32 data_offset = head + 8;
    u32 payload_size = checked_size(data_offset + data_size);
    u32 offset = commands_.size();
    u32 size = commands_.record_size(payload_size, payload_alignment);
    if (pass)
        add_pass_entries_without_depth(*pass, key, pass_mask, offset, size, sort_entry_data);
    else
        add_entry(key, offset, size, sort_entry_data);
    u8* payload = commands_.reserve_record(opcode, payload_size, payload_alignment);
    std::memcpy(payload, resource, head);
    write_u32(payload + head, data_offset);
    write_u32(payload + head + 4, 0);
    return payload + data_offset;
}

} // namespace korvalin
