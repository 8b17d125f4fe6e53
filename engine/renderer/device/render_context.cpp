/*
 * Records rendering work as a stream of command records in commands_, with sort entries that tell
 * where each piece lies and under which key it runs. Target, viewport and clear calls write only a
 * record and rely on a state block around them to give those records an entry. Copies, mip
 * generation, updates and maps add entries of their own. Updates copy the resource's description
 * into the record, so later changes to the resource do not reach work already recorded. Entries
 * point at commands_, so the context must stay in place, and must not be reset, until they have
 * been used.
 */
#include "renderer/device/render_context.h"

#include "foundation/fatal_error.h"
#include "foundation/memory/thread_temp_pool.h"
#include "renderer/core/draw_batch.h"
#include "renderer/device/render_context_commands.h"
#include "renderer/device/render_device.h"
#include "renderer/device/render_resource_set.h"
#include "renderer/resources/render_resource.h"

#include <cstring>

namespace korvalin {

namespace {

// Descriptions are formats: the records copy them whole (a texture its plain head), then the
// tail of render_context_commands.h.
constexpr u32 vertex_stream_bytes = sizeof(RenderVertexStream);
constexpr u32 index_stream_bytes = sizeof(RenderIndexStream);
constexpr u32 vertex_declaration_bytes = sizeof(RenderVertexDeclaration);
constexpr u32 typed_buffer_bytes = sizeof(RenderTypedBuffer);
constexpr u32 constant_buffer_bytes = sizeof(RenderConstantBuffer);

// Copies bytes, so the destination needs no alignment for Command; tails are written straight
// after descriptions of differing sizes.
template <class Command> void write_command(u8* at, const Command& command) {
    std::memcpy(at, &command, sizeof command);
}

} // namespace

// Callers add and multiply in 64 bits and narrow only here, so an oversized record ends in the
// fatal error instead of wrapping to a small size. 0xFFFFFFFF still passes; one byte more does
// not.
u32 RenderContext::checked_size(u64 size) {
    if (size > 0xFFFFFFFFu)
        show_fatal_error("A render command of %llu bytes is too large",
                         static_cast<unsigned long long>(size));
    return u32(size);
}

// commands_ and entries_ are built on allocator_, so it has to be declared before them in the
// class.
RenderContext::RenderContext(Allocator& backing)
    : allocator_("RenderContext", backing), commands_(allocator_, initial_capacity),
      entries_(allocator_) {}

// Stream and entries are cleared together, because an entry left behind would give an offset into
// records that are gone.
void RenderContext::reset() {
    commands_.clear();
    entries_.clear();
    state_block_open_ = false;
    pass_slot_ = no_pass_slot;
}

void RenderContext::add_entry(u64 key, u32 offset, u32 size, u32 flags) {
    u32 count = entries_.size();
    // The entry keeps an offset rather than the record's address, so it stays right if the
    // stream's storage moves while growing.
    entries_.push_back({key, &commands_, offset, size, flags});
    // An unchanged size is how a failed push_back shows.
    if (entries_.size() == count)
        show_fatal_error("Out of memory for the sort entries of a render context");
}

void RenderContext::begin_state_block(u64 key) {
    state_block_open_ = true;
    state_block_key_ = key;
    // The size is unknown until the block closes, so it starts as 0 and end_state_block fills it
    // in.
    add_entry(key, commands_.size(), 0, sort_entry_state_block);
}

void RenderContext::end_state_block() {
    state_block_open_ = false;
    // Takes the last entry to be the open block's, so nothing may add an entry between begin and
    // end. A block opened at offset 64 and closed with the stream at 160 gets size 96.
    SortEntry& block = entries_.back();
    block.size = commands_.size() - block.offset;
}

void RenderContext::set_render_target(u32 slot, const RenderResource* target, u32 view_index) {
    // Holds the target's address and not a copy of its description, so the target must outlive the
    // recorded command.
    const SetRenderTargetCommand command{slot, 0, target, view_index, 0};
    commands_.write_record(render_command_set_render_target, &command, sizeof command,
                           payload_alignment);
}

void RenderContext::set_depth_stencil_target(const RenderResource* target, u32 view_index) {
    const SetDepthStencilTargetCommand command{target, view_index, 0};
    commands_.write_record(render_command_set_depth_stencil_target, &command, sizeof command,
                           payload_alignment);
}

void RenderContext::set_viewports(u32 count, const RenderViewportRect* viewports) {
    u32 list = count * u32(sizeof(RenderViewportRect));
    // The payload is a RectListCommand with the count and the list's offset, then the rectangles.
    // A count of 0 leaves only the head, and viewports may then be null.
    u8* payload = commands_.reserve_record(render_command_set_viewports,
                                           sizeof(RectListCommand) + list, payload_alignment);
    write_command(payload, RectListCommand{count, sizeof(RectListCommand)});
    if (list != 0)
        std::memcpy(payload + sizeof(RectListCommand), viewports, list);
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
    // Without a region the record carries a zeroed one and has_region 0; the flag, not the
    // contents, tells the two cases apart.
    CopyResourceCommand command{destination, source, {}, 0, {}};
    if (region) {
        command.region = *region;
        command.has_region = 1;
    }
    commands_.write_record(render_command_copy_resource, &command, sizeof command,
                           payload_alignment);
    // Measuring the stream before and after takes in whatever it adds around the payload, so the
    // entry spans the whole record.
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
        // Only the address of the stream's data is recorded, so that data must stay valid and
        // unchanged until the command runs.
        bool vertices = resource->kind == render_resource_vertex_stream;
        u32 bytes = vertices ? vertex_stream_bytes : index_stream_bytes;
        u8* payload = commands_.reserve_record(
            vertices ? render_command_update_vertex_stream : render_command_update_index_stream,
            bytes + u32(sizeof(StreamUpdateTail)), payload_alignment);
        std::memcpy(payload, resource, bytes);
        write_command(payload + bytes, StreamUpdateTail{stream_data_address(*resource)});
        break;
    }
    case render_resource_vertex_declaration:
        commands_.write_record(render_command_update_vertex_declaration, resource,
                               vertex_declaration_bytes, payload_alignment);
        break;
    case render_resource_texture: {
        const auto& texture = *static_cast<const RenderTexture*>(resource);
        u32 count = texture.data.size();
        // Each data pointer takes 8 bytes, so six of them make a list of 48. The list is copied
        // but the pixels behind it are not, and they must live until the command runs.
        u32 list_bytes = checked_size(u64(count) * 8);
        u8* payload = commands_.reserve_record(
            render_command_update_texture,
            checked_size(texture_update_pointers_offset + u64(list_bytes)), payload_alignment);
        // Only the plain head is copied bytewise; the data array that follows owns storage, so its
        // elements are copied separately below.
        std::memcpy(payload, resource, texture_update_head_bytes);
        write_command(payload + texture_update_head_bytes,
                      TextureUpdateTail{count, texture_update_pointers_offset});
        if (list_bytes != 0)
            std::memcpy(payload + texture_update_pointers_offset, texture.data.data(), list_bytes);
        break;
    }
    case render_resource_typed_buffer: {
        const auto& buffer = *static_cast<const RenderTypedBuffer*>(resource);
        constexpr u32 data_offset = typed_buffer_bytes + sizeof(InlineDataTail);
        u32 size = buffer.size;
        u8* payload =
            commands_.reserve_record(render_command_update_typed_buffer,
                                     checked_size(data_offset + u64(size)), payload_alignment);
        std::memcpy(payload, resource, typed_buffer_bytes);
        write_command(payload + typed_buffer_bytes, InlineDataTail{data_offset, 0});
        // Unlike streams and textures, the contents travel inside the record, so the source may go
        // once this returns. Without source data the space is zeroed, as reserved bytes have no
        // defined contents to rely on.
        const void* data = reinterpret_cast<const void*>(source_object_data(buffer.source));
        if (data)
            std::memcpy(payload + data_offset, data, size);
        else
            std::memset(payload + data_offset, 0, size);
        break;
    }
    case render_resource_constant_buffer: {
        const auto& buffer = *static_cast<const RenderConstantBuffer*>(resource);
        constexpr u32 data_offset = constant_buffer_bytes + sizeof(InlineDataTail);
        u32 size = buffer.size;
        u8* payload =
            commands_.reserve_record(render_command_update_constant_buffer,
                                     checked_size(data_offset + u64(size)), payload_alignment);
        std::memcpy(payload, resource, constant_buffer_bytes);
        write_command(payload + constant_buffer_bytes, InlineDataTail{data_offset, 0});
        // Same layout as the typed buffer: description, tail, then the contents or zeros.
        if (buffer.data)
            std::memcpy(payload + data_offset, buffer.data, size);
        else
            std::memset(payload + data_offset, 0, size);
        break;
    }
    default:
        // Leaves before add_entry, so a kind without an update command produces neither a record
        // nor an empty entry.
        return;
    }
    // Key 0 is the lowest there is, and a stable sort by key keeps updates in the order they were
    // recorded.
    add_entry(0, offset, commands_.size() - offset, sort_entry_data);
}

void RenderContext::update_stream_ranges(const RenderResource* resource, const ByteRange* ranges,
                                         u32 count) {
    if (count == 0 || (resource->kind != render_resource_vertex_stream &&
                       resource->kind != render_resource_index_stream))
        return;
    bool vertices = resource->kind == render_resource_vertex_stream;
    u32 bytes = vertices ? vertex_stream_bytes : index_stream_bytes;
    // The layout is description, data address, ranges tail, range list. The opcode is the same as
    // for a whole-stream update, which ends after the data address. The ranges are copied, but the
    // stream data is still only referred to.
    u32 ranges_offset = bytes + u32(sizeof(StreamUpdateTail) + sizeof(StreamRangesTail));
    u32 offset = commands_.size();
    u8* payload = commands_.reserve_record(
        vertices ? render_command_update_vertex_stream : render_command_update_index_stream,
        checked_size(ranges_offset + u64(count) * sizeof(ByteRange)), payload_alignment);
    std::memcpy(payload, resource, bytes);
    write_command(payload + bytes, StreamUpdateTail{stream_data_address(*resource)});
    write_command(payload + bytes + sizeof(StreamUpdateTail),
                  StreamRangesTail{count, ranges_offset});
    std::memcpy(payload + ranges_offset, ranges, size_t(count) * sizeof(ByteRange));
    add_entry(0, offset, commands_.size() - offset, sort_entry_data);
}

// Reserves room for the resource's contents inside the record and returns its address for the
// caller to fill. Fill it before recording anything else, since a growing stream may move its
// storage. Other kinds get null and record nothing.
u8* RenderContext::map_resource(const RenderResource* resource, u64 key,
                                const ShaderInstanceEntry* pass, u64 pass_mask) {
    u32 opcode;
    u32 head;
    u64 data_size;
    switch (resource->kind) {
    case render_resource_vertex_stream:
        opcode = render_command_map_vertex_stream;
        head = vertex_stream_bytes;
        // Widening the first factor makes the product 64-bit: a stride of 32 with 200,000,000
        // vertices is 6,400,000,000 bytes, which checked_size then refuses instead of seeing a
        // wrapped value.
        data_size = u64(static_cast<const RenderVertexStream*>(resource)->stride) *
                    static_cast<const RenderVertexStream*>(resource)->vertex_count;
        break;
    case render_resource_index_stream:
        opcode = render_command_map_index_stream;
        head = index_stream_bytes;
        // For example, 36 indices take 72 bytes at 16 bits and 144 at 32.
        data_size = u64(static_cast<const RenderIndexStream*>(resource)->index_count) *
                    (static_cast<const RenderIndexStream*>(resource)->index_32 ? 4 : 2);
        break;
    case render_resource_typed_buffer:
        opcode = render_command_map_typed_buffer;
        head = typed_buffer_bytes;
        data_size = static_cast<const RenderTypedBuffer*>(resource)->size;
        break;
    default:
        return nullptr;
    }
    u32 data_offset = head + u32(sizeof(InlineDataTail));
    u32 payload_size = checked_size(data_offset + data_size);
    u32 offset = commands_.size();
    // The entries are added before the record exists, so its size is computed in advance. It must
    // use the same payload size and alignment as the reserve_record call below, or the entries
    // would span the wrong bytes.
    u32 size = commands_.record_size(payload_size, payload_alignment);
    // With a pass, the entries made for it share this one record's offset and size, so the
    // contents are stored once.
    if (pass)
        add_pass_entries_without_depth(*pass, key, pass_mask, offset, size, sort_entry_data);
    else
        add_entry(key, offset, size, sort_entry_data);
    u8* payload = commands_.reserve_record(opcode, payload_size, payload_alignment);
    std::memcpy(payload, resource, head);
    write_command(payload + head, InlineDataTail{data_offset, 0});
    return payload + data_offset;
}

} // namespace korvalin
