/*
 * Turns resource descriptions into create and destroy records in a command buffer, and recycles
 * the slots of destroyed resources afterwards. Allocating and releasing both wait out a pending
 * context, look the kind up in one opcode table, and let the registry decide about render targets
 * described for every swap chain before a record is appended. Resetting walks that same stream for
 * destroy records, returns their slots to the handle pool, and then empties the stream and frees
 * the data it pointed to. The scheme depends on each destroy opcode being its create opcode plus
 * one.
 */
#include "renderer/resources/render_resource_context.h"

#include "renderer/resources/render_handle_pool.h"
#include "renderer/resources/render_resource.h"
#include "renderer/resources/render_resource_registry.h"

#include <cstring>

namespace korvalin {

namespace {

// Create and destroy opcodes by resource kind; -1 for kinds that record nothing.
constexpr i32 create_opcodes[render_resource_kind_count] = {
    resource_command_create_texture,
    resource_command_create_render_target,
    resource_command_create_render_target,
    -1,
    resource_command_create_constant_buffer,
    resource_command_create_vertex_stream,
    resource_command_create_index_stream,
    resource_command_create_typed_buffer,
    -1,
    resource_command_create_vertex_declaration,
    resource_command_create_shader_program,
};

// The range test must stay first, since it guards the table index. Allocate and release rely on
// this check before they index create_opcodes themselves.
bool records_commands(u32 kind) {
    return kind < render_resource_kind_count && create_opcodes[kind] >= 0;
}

// Both render target kinds draw handles of a single kind, matching the create opcode they share;
// other kinds pass through unchanged.
u32 handle_kind(u32 kind) {
    bool target =
        kind == render_resource_render_target || kind == render_resource_sized_render_target;
    return target ? render_resource_render_target : kind;
}

// A description's leading bytes followed by the address of its data.
void write_with_address(CommandBuffer& commands, u32 opcode, const void* description, u32 bytes,
                        u64 address) {
    // One reservation covers both parts, so the address directly follows the description: after 40
    // description bytes it would fill bytes 40 to 47.
    u8* payload =
        commands.reserve_record(opcode, bytes + 8, RenderResourceContext::payload_alignment);
    std::memcpy(payload, description, bytes);
    // Copied bytewise because the description's size need not be a multiple of 8, which may leave
    // this position unaligned for a u64.
    std::memcpy(payload + bytes, &address, sizeof(address));
}

} // namespace

// The event has to start set and stay set across waits: recording and resetting wait even on a
// context that was never dispatched, and would otherwise block.
RenderResourceContext::RenderResourceContext(Allocator& device_allocator, RenderHandlePool& handles,
                                             RenderResourceRegistry& registry)
    : handles_(&handles),
      executed_(true, true, "engine/renderer/resources/render_resource_context"),
      tracking_(device_allocator), commands_(device_allocator, initial_capacity),
      registry_(&registry) {}

RenderResourceContext::~RenderResourceContext() {
    // Waits for a pending context to execute, so destruction cannot pull commands or data from
    // under the device, and slots of recorded destroys still reach the pool.
    reset();
}

// Copies the handle and the pointer count as they are now, so the texture needs its handle and its
// final list of levels first. With 9 pointers, the list that follows the head fills bytes 48 to
// 119.
CreateTexturePayload texture_payload_head(const RenderTexture& texture) {
    return {texture.kind,
            texture.handle,
            texture.pixel_format,
            texture.image_type,
            texture.reserved,
            texture.width,
            texture.height,
            texture.depth,
            texture.mip_levels,
            texture.data.size(),
            sizeof(CreateTexturePayload),
            0};
}

void RenderResourceContext::allocate(RenderResource* resource) {
    wait();
    u32 kind = resource->kind;
    if (!records_commands(kind))
        return;
    if (kind == render_resource_render_target || kind == render_resource_sized_render_target) {
        auto* target = static_cast<RenderTarget*>(resource);
        // The registry is asked only when swap_chain is -1; a target bound to one swap chain goes
        // straight on to its own handle and record. When the registry answers false, the
        // description's handle stays as it was.
        if (target->swap_chain == -1 && !registry_->register_resource(resource, *this))
            return;
    }
    // The payload carries the handle, so it is set first.
    resource->handle = handles_->allocate(handle_kind(kind));
    write_create(resource);
}

// Expects a kind that passed records_commands, because a table entry of -1 would become opcode
// 0xFFFFFFFF here. Most cases copy the description into the record, so later changes to it do not
// reach the command.
void RenderResourceContext::write_create(const RenderResource* resource) {
    u32 opcode = u32(create_opcodes[resource->kind]);
    switch (resource->kind) {
    case render_resource_texture: {
        const auto& texture = *static_cast<const RenderTexture*>(resource);
        u32 count = texture.data.size();
        // Head and pointers share one record: 10 mip pointers take 48 + 80 = 128 bytes. Only the
        // pointers are copied, so the pixels must live until execution.
        u8* payload = commands_.reserve_record(opcode, sizeof(CreateTexturePayload) + 8 * count,
                                               payload_alignment);
        CreateTexturePayload head = texture_payload_head(texture);
        std::memcpy(payload, &head, sizeof(head));
        // An empty array may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (count != 0)
            std::memcpy(payload + sizeof(head), texture.data.data(), 8 * count);
        break;
    }
    case render_resource_render_target:
        commands_.write_record(opcode, resource, sizeof(RenderTarget), payload_alignment);
        break;
    case render_resource_sized_render_target:
        commands_.write_record(opcode, resource, sizeof(SizedRenderTarget), payload_alignment);
        break;
    case render_resource_constant_buffer:
        commands_.write_record(opcode, resource, sizeof(RenderConstantBuffer), payload_alignment);
        break;
    case render_resource_vertex_stream:
        write_with_address(commands_, opcode, resource, sizeof(RenderVertexStream),
                           stream_data_address(*resource));
        break;
    case render_resource_index_stream:
        write_with_address(commands_, opcode, resource, sizeof(RenderIndexStream),
                           stream_data_address(*resource));
        break;
    case render_resource_typed_buffer:
        // The address comes from the buffer's source object, unlike the streams, whose address is
        // derived from the description itself.
        write_with_address(
            commands_, opcode, resource, sizeof(RenderTypedBuffer),
            source_object_data(static_cast<const RenderTypedBuffer*>(resource)->source));
        break;
    case render_resource_vertex_declaration:
        commands_.write_record(opcode, resource, sizeof(RenderVertexDeclaration),
                               payload_alignment);
        break;
    case render_resource_shader_program: {
        // Only the description's address is recorded, so the shader program must stay alive and in
        // place until the command has executed.
        u64 address = reinterpret_cast<u64>(resource);
        commands_.write_record(opcode, &address, sizeof(address), payload_alignment);
        break;
    }
    default:
        break;
    }
}

void RenderResourceContext::release(RenderResource* resource) {
    wait();
    u32 kind = resource->kind;
    if (!records_commands(kind)) {
        resource->handle = no_render_handle;
        return;
    }
    if (kind == render_resource_render_target || kind == render_resource_sized_render_target) {
        auto* target = static_cast<RenderTarget*>(resource);
        // A false answer means no destroy is to be written here, yet the handle is still cleared,
        // so the description ends up without one on every path.
        if (target->swap_chain == -1 && !registry_->unregister_resource(resource, *this)) {
            resource->handle = no_render_handle;
            return;
        }
    }
    // A description never allocated has no slot to give back: a destroy of handle -1 would hand
    // slot 0xFFFFFF to the pool at the reset, and one slot would later go to two resources.
    if (resource->handle != no_render_handle) {
        DestroyResourcePayload payload{kind, resource->handle};
        // The create opcode plus one is the matching destroy: an index stream's 4 becomes 5. The
        // payload holds copies of kind and handle, so the description may be freed as soon as
        // release returns.
        commands_.write_record(u32(create_opcodes[kind]) + 1, &payload, sizeof(payload),
                               payload_alignment);
    }
    // Clearing the handle also makes a second release of a kind that goes through this path write
    // no second destroy, which would free the slot twice.
    resource->handle = no_render_handle;
}

void RenderResourceContext::reset() {
    wait();
    CommandRecord record;
    commands_.rewind();
    while (commands_.next_record(record)) {
        // Destroy opcodes are the odd ones below resource_command_count: 11 qualifies, 10 does
        // not. The upper bound keeps other odd opcodes in the stream from being read as destroy
        // payloads.
        bool destroy = (record.kind & 1) != 0 && record.kind < resource_command_count;
        if (!destroy)
            continue;
        DestroyResourcePayload payload;
        std::memcpy(&payload, record.payload, sizeof(payload));
        if (payload.handle != no_render_handle)
            handles_->free(payload.handle & render_handle_slot_mask);
    }
    // Must follow the walk, which reads the payloads in this buffer. The tracked data goes after
    // the commands, so no record is left pointing to freed memory.
    commands_.clear();
    tracking_.release_all();
    gpu_catch_up_ = false;
}

} // namespace korvalin
