#include "renderer/device/render_context.h"

#include "foundation/fatal_error.h"
#include "foundation/memory/thread_temp_pool.h"
#include "renderer/core/draw_batch.h"
#include "renderer/device/render_device.h"
#include "renderer/device/render_resource_set.h"
#include "renderer/resources/render_resource.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/shading/shader_program.h"

#include <cstring>

namespace korvalin {

namespace {

constexpr u32 payload_alignment = 8;
constexpr u32 draw_alignment = 16;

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

u32 checked_size(u64 size) {
    if (size > 0xFFFFFFFFu)
        show_fatal_error("A render command of %llu bytes is too large",
                         static_cast<unsigned long long>(size));
    return u32(size);
}

} // namespace

namespace sort_key {

u64 depth_bits(f32 depth, u32 sort_mode) {
    if (sort_mode == layer_sort_explicit)
        return 0;
    u64 value;
    if (!(depth > 0.0f)) // before the near plane, or not a number
        value = 0;
    else if (depth >= 1.0f)
        value = 0xFFFF;
    else
        value = u64(f64(depth) * 65536.0) & 0xFFFF;
    if (sort_mode == layer_sort_back_front)
        value = ~value & 0xFFFF;
    return value << depth_shift;
}

} // namespace sort_key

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

void RenderContext::set_layer_states(RenderDevice& device, const RenderResourceSet& resources,
                                     const PodArray<Layer>& layers,
                                     const RenderViewportRect& viewport) {
    auto resolve = [&](u32 name) -> RenderResource* {
        RenderResource* found = name ? resources.find(name) : nullptr;
        return found ? device.resolve_resource(found, -1) : nullptr;
    };
    for (const Layer& layer : layers) {
        begin_state_block(layer.sort_key);
        set_viewports(1, &viewport);
        bool listed = true; // the slots after the first empty one bind nothing
        for (u32 slot = 0; slot < max_layer_render_targets; ++slot) {
            listed = listed && layer.render_targets[slot] != 0;
            set_render_target(slot, listed ? resolve(layer.render_targets[slot]) : nullptr, 0);
        }
        set_depth_stencil_target(resolve(layer.depth_stencil_target), 0);
        set_max_resolve_count(layer.max_resolve_count);
        if (layer.invalidate_targets)
            invalidate_targets();
        if (layer.clear_flags != 0)
            clear(layer.clear_flags);
        end_state_block();
    }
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

bool RenderContext::add_entries(const ShaderInstanceEntry& pass, u64 key_bits, u64 pass_mask,
                                u32 offset, u32 size, const f32* depth, u32 flags) {
    if (!pass.instance || !pass.instance->program || !layer_config_ ||
        layer_config_->index >= max_layer_configs)
        return false;
    const ShaderProgram& program = *pass.instance->program;
    bool added = false;
    for (u32 i = 0; i < program.passes.size(); ++i) {
        const ShaderPassLayerData& data = program.passes[i].layer_configs[layer_config_->index];
        if (data.key == 0)
            continue;
        if (data.mask != 0 && (data.mask & pass_mask) == 0)
            continue;
        u64 key = data.key | key_bits;
        if (depth)
            key |= sort_key::depth_bits(*depth, data.layer_word);
        add_entry(key, offset, size, flags);
        added = true;
    }
    return added;
}

bool RenderContext::add_pass_entries(const ShaderInstanceEntry& pass, u64 key_bits, u64 pass_mask,
                                     u32 offset, u32 size, f32 depth, u32 flags) {
    return add_entries(pass, key_bits, pass_mask, offset, size, &depth, flags);
}

bool RenderContext::add_pass_entries_without_depth(const ShaderInstanceEntry& pass, u64 key_bits,
                                                   u64 pass_mask, u32 offset, u32 size, u32 flags) {
    return add_entries(pass, key_bits, pass_mask, offset, size, nullptr, flags);
}

u8* RenderContext::write_draw(const ShaderInstanceEntry& pass, const DrawCommand& head,
                              u32 head_size, const u64* resources, const u32* resource_words,
                              u32 data_size, const void* data, u64 key_bits, u64 pass_mask,
                              f32 depth, bool prepared) {
    // Lay the record out first: its entries point at it before it is written.
    u32 resource_count = head.resource_count;
    u64 end = head_size + (resources ? u64(resource_count) * 8 : 0);
    u32 constants_size = 0;
    if (pass.constants && pass.instance && pass.instance->program)
        constants_size = pass.instance->program->instance_data_size;
    u64 constants_offset = align_up(end, 16);
    end = constants_offset + constants_size;
    u64 words_offset = 0;
    if (resource_words) {
        words_offset = align_up(end, 4);
        end = words_offset + u64(resource_count) * 4;
    }
    u64 data_offset = 0;
    if (data && data_size != 0) {
        data_offset = align_up(end, 16);
        end = data_offset + data_size;
    }
    u32 payload_size = checked_size(end);
    u32 offset = commands_.size();
    u32 size = commands_.record_size(payload_size, draw_alignment);
    if (!add_pass_entries(pass, key_bits, pass_mask, offset, size, depth, sort_entry_draw))
        return nullptr;

    u8* payload = commands_.reserve_record(render_command_draw, payload_size, draw_alignment);
    std::memset(payload, 0, payload_size);
    std::memcpy(payload, &head, head_size);
    if (resources)
        std::memcpy(payload + sizeof(DrawCommand), resources, u64(resource_count) * 8);
    u8* constants = payload + constants_offset;
    if (constants_size != 0 && pass.constants->data)
        std::memcpy(constants, pass.constants->data, constants_size);
    if (resource_words)
        std::memcpy(payload + words_offset, resource_words, u64(resource_count) * 4);
    if (data_offset != 0)
        std::memcpy(payload + data_offset, data, data_size);
    auto* written = reinterpret_cast<DrawCommand*>(payload);
    // A draw from a batch is fixed as a whole; a prepared head keeps its own size.
    if (!prepared)
        written->fixed_size = payload_size;
    written->constants_offset = constants_size != 0 ? u32(constants_offset) : 0;
    written->extra_offset = u32(data_offset);
    written->resource_words_offset = u32(words_offset);
    written->program_handle = pass.instance->resource.handle;
    written->constant_block = reinterpret_cast<u64>(pass.constants);
    return constants;
}

u8* RenderContext::submit_draw(const DrawBatch& batch, const ShaderInstanceEntry& pass,
                               u64 key_bits, u64 pass_mask, f32 depth) {
    DrawCommand head{};
    head.primitive_type = batch.primitive_type;
    head.start_vertex = batch.start_vertex;
    head.primitive_count = batch.primitive_count;
    head.start_index = batch.start_index;
    head.vertex_count = batch.vertex_count;
    head.instance_count = batch.instance_count;
    std::memcpy(head.group_count, batch.group_count, sizeof(head.group_count));
    head.batch_key = batch.batch_key;
    head.resource_count = batch.resources.size();
    head.resources_offset = sizeof(DrawCommand);
    return write_draw(pass, head, sizeof(head), batch.resources.data(), nullptr, batch.extra_size,
                      batch.extra_data, key_bits, pass_mask, depth, false);
}

u8* RenderContext::submit_prepared_draw(const DrawCommand* prepared,
                                        const ShaderInstanceEntry& pass, const u32* resource_words,
                                        u32 data_size, const void* data, u64 key_bits,
                                        u64 pass_mask, f32 depth) {
    return write_draw(pass, *prepared, prepared->fixed_size, nullptr, resource_words, data_size,
                      data, key_bits, pass_mask, depth, true);
}

} // namespace korvalin
