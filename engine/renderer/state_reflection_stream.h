// StateReflectionStream: one frame's messages from a game world to its render side. Three kinds
// of buffer, applied on the render thread in this order: the create buffer (creations, and the
// updates that must follow them in order), the update buffers (update 0 for the main thread, one
// more per batch of parallel writers, applied in parallel), the destroy buffer (destructions, and
// the updates that must come after every other update).
//
// Every message is a CommandBuffer record whose payload (aligned to 8; scene-graph transforms to
// 4) starts with {u32 receiver type id, u32 receiver handle}; the kind is the receiver's. The
// render world itself (type 0) receives the create (kind 0) and destroy (kind 1) messages.
//
// Streams belong to their render world's pool (RenderWorld::take_stream): the game side writes
// the current one, the render thread applies the one handed over and gives it back. Threads: the
// main thread writes the create, destroy and update-0 buffers; each parallel writer its own
// update buffer; never while the render thread reads. Failure: writing never fails (the buffers
// end the process when memory runs out).
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"
#include "renderer/command_buffer.h"

namespace korvalin {

class RenderObject;

enum ReflectionMessageKind : u32 {
    reflection_create = 0,
    reflection_destroy = 1,
};

constexpr u32 reflection_payload_alignment = 8;
constexpr u32 reflection_transform_alignment = 4;

// The payload of a create or destroy message.
struct ReflectionCreatePayload {
    u32 receiver_type;
    u32 handle;
    u32 type_id; // 0xFFFFFFFF in a destroy
    u32 padding;
    RenderObject* object; // null in a destroy
};
static_assert(sizeof(ReflectionCreatePayload) == 24);

class StateReflectionStream {
public:
    static constexpr u32 initial_buffer_size = 1024;

    explicit StateReflectionStream(Allocator& parent);
    ~StateReflectionStream();
    StateReflectionStream(const StateReflectionStream&) = delete;
    StateReflectionStream& operator=(const StateReflectionStream&) = delete;

    // Empties every buffer, keeping their capacity; one update buffer in use.
    void reset();

    // Raises the update buffers in use by count and returns the index of the first of them; batch
    // b of the caller's parallel writers writes into update_buffer(first + b).
    u32 reserve_update_buffers(u32 count);

    CommandBuffer& create_buffer() { return create_buffer_; }
    CommandBuffer& destroy_buffer() { return destroy_buffer_; }
    CommandBuffer& update_buffer(u32 index) { return *update_buffers_[index]; }
    CommandBuffer* const* update_buffers() const { return update_buffers_.data(); }
    u32 update_buffers_in_use() const { return update_buffers_in_use_; }

    // Where the game side builds render-side objects: the render world's allocator.
    Allocator& object_allocator() const { return *object_allocator_; }
    void set_object_allocator(Allocator& allocator) { object_allocator_ = &allocator; }

private:
    ProxyAllocator create_destroy_allocator_;
    ProxyAllocator update_allocator_;
    Allocator* object_allocator_ = nullptr;
    u32 update_buffers_in_use_ = 1;
    PodArray<CommandBuffer*> update_buffers_;
    CommandBuffer create_buffer_;
    CommandBuffer destroy_buffer_;
};

// Writes one message: a record of that kind whose payload is the receiver's type id and handle
// followed by data.
void write_reflection_message(CommandBuffer& buffer, u32 kind, u32 receiver_type, u32 handle,
                              const void* data, u32 data_size,
                              u32 alignment = reflection_payload_alignment);

} // namespace korvalin
