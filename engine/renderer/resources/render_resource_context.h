// RenderResourceContext: a recording of GPU resource creations and destructions, with the data
// those commands point to, that its owner writes on any thread and the render device executes
// later. Allocating a description gives it its handle at once; releasing it takes the handle away
// and records the destroy, whose slot returns to the device's handle pool only when the context
// is reset after execution, so no new resource can take a slot the GPU still uses.
//
// Resource command stream: CommandBuffer records with payload alignment 8, opcodes below. Create
// payloads copy the description's leading bytes (streams and typed buffers add the data address,
// textures their data pointers, shader programs carry the description's address); every destroy
// payload is {u32 kind, u32 handle}.
//
// Ownership: the render device makes contexts and keeps them in its pool for its life; an owner
// borrows one, records into it, has it dispatched and gives it back. Threads: one writer at a
// time; between dispatch and execution the context is pending (its event clear), and writing or
// resetting a pending context waits until it has been executed. Failure: recording never fails
// (the command buffer ends the process when memory runs out).
#pragma once

#include "foundation/threads/event.h"
#include "renderer/core/command_buffer.h"
#include "renderer/resources/tracking_allocator.h"

namespace korvalin {

class RenderHandlePool;
class RenderResourceRegistry;
struct RenderResource;
struct RenderTexture;

enum ResourceCommandOpcode : u32 {
    resource_command_create_vertex_stream = 0,
    resource_command_destroy_vertex_stream = 1,
    resource_command_create_vertex_declaration = 2,
    resource_command_destroy_vertex_declaration = 3,
    resource_command_create_index_stream = 4,
    resource_command_destroy_index_stream = 5,
    resource_command_create_shader_program = 6,
    resource_command_destroy_shader_program = 7,
    resource_command_create_render_target = 8,
    resource_command_destroy_render_target = 9,
    resource_command_create_texture = 10,
    resource_command_destroy_texture = 11,
    resource_command_create_typed_buffer = 12,
    resource_command_destroy_typed_buffer = 13,
    resource_command_create_constant_buffer = 14,
    resource_command_destroy_constant_buffer = 15,
    resource_command_count = 16,
};

struct DestroyResourcePayload {
    u32 kind;
    u32 handle;
};

// The head of a texture create payload; the data pointers follow at pointers_offset.
struct CreateTexturePayload {
    u32 kind;
    u32 handle;
    u32 pixel_format;
    u32 image_type;
    u32 reserved;
    u32 width;
    u32 height;
    u32 depth;
    u32 mip_levels;
    u32 pointer_count;
    u32 pointers_offset; // 48
    u32 unused;
};
static_assert(sizeof(CreateTexturePayload) == 48);

// The head a texture's create command carries, counting its data pointers.
CreateTexturePayload texture_payload_head(const RenderTexture& texture);

class RenderResourceContext {
public:
    static constexpr u32 initial_capacity = 10240;
    static constexpr u32 payload_alignment = 8;

    RenderResourceContext(Allocator& device_allocator, RenderHandlePool& handles,
                          RenderResourceRegistry& registry);
    ~RenderResourceContext();
    RenderResourceContext(const RenderResourceContext&) = delete;
    RenderResourceContext& operator=(const RenderResourceContext&) = delete;

    // Gives the description its handle and records its creation. A render target described for
    // every swap chain asks the device first: a sized one gets per-swap-chain copies instead, one
    // already registered gets nothing. Back buffers, kind 8 and unknown kinds record nothing.
    void allocate(RenderResource* resource);
    // Records the destruction and leaves the handle at -1. A description that has no handle, a
    // back buffer and a sized render target described for every swap chain (its copies go through
    // the device) record nothing of their own.
    void release(RenderResource* resource);

    // The device frees what a context destroys once the GPU has passed the work submitted after
    // it, which a frame's present submits. A context that replaces many megabytes at once (a
    // whole set of global resources) asks the render thread to make the GPU catch up after it
    // instead, so that what it destroyed is gone before anything after it is made. Cleared by
    // reset.
    void set_gpu_catch_up() { gpu_catch_up_ = true; }
    bool gpu_catch_up() const { return gpu_catch_up_; }

    void set_pending() { executed_.reset(); }
    void mark_executed() { executed_.set(); }
    void wait() { executed_.wait(); }
    // False on time-out.
    bool wait_timeout(u32 milliseconds) { return executed_.wait_timeout(milliseconds); }

    // After execution: hands the destroyed slots back to the pool, forgets the commands (keeping
    // the capacity) and frees the recording's data. Waits while the context is pending.
    void reset();

    CommandBuffer& commands() { return commands_; }
    // For data the commands point to: it lives until the context is reset.
    Allocator& allocator() { return tracking_; }
    RenderResourceRegistry& registry() const { return *registry_; }

private:
    // A create command for a description that has its handle.
    void write_create(const RenderResource* resource);

    RenderHandlePool* handles_;
    Event executed_;
    TrackingAllocator tracking_;
    CommandBuffer commands_;
    RenderResourceRegistry* registry_;
    bool gpu_catch_up_ = false;
};

} // namespace korvalin
