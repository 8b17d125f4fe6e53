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
#include "renderer/core/command_buffer.h"

#include <cstring>
#include <type_traits>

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

// The start of every message's payload.
struct ReflectionMessageHead {
    u32 receiver_type;
    u32 handle;
};
static_assert(sizeof(ReflectionMessageHead) == 8);

// Writes one message: a record of that kind whose payload is the receiver's type id and handle
// followed by data.
void write_reflection_message(CommandBuffer& buffer, u32 kind, u32 receiver_type, u32 handle,
                              const void* data, u32 data_size,
                              u32 alignment = reflection_payload_alignment);

// The typed form both sides of a message kind use: the writer hands its body struct (and the
// variable-length tail that follows it, if the kind has one), the reader takes the same struct
// back, so writer and reader cannot disagree on where a field is. A body is plain data whose size
// is static_asserted beside its declaration. Pointers are no body: a call with (data, size)
// takes the untyped form above, null data included.
template <class Body>
requires(!std::is_pointer_v<Body> && !std::is_null_pointer_v<Body>) void write_reflection_message(
    CommandBuffer& buffer, u32 kind, u32 receiver_type, u32 handle, const Body& body,
    const void* tail = nullptr, u32 tail_size = 0, u32 alignment = reflection_payload_alignment) {
    static_assert(std::is_trivially_copyable_v<Body> &&
                  alignof(Body) <= reflection_payload_alignment);
    u8* payload = buffer.reserve_record(
        kind, u32(sizeof(ReflectionMessageHead) + sizeof(Body)) + tail_size, alignment);
    ReflectionMessageHead head{receiver_type, handle};
    std::memcpy(payload, &head, sizeof(head));
    std::memcpy(payload + sizeof(head), &body, sizeof(Body));
    if (tail_size != 0)
        std::memcpy(payload + sizeof(head) + sizeof(Body), tail, tail_size);
}

inline const ReflectionMessageHead& reflection_head(const u8* payload) {
    return *reinterpret_cast<const ReflectionMessageHead*>(payload);
}
// The body a writer put after the head; the payload is aligned for it (see the alignments above).
template <class Body> const Body& reflection_body(const u8* payload) {
    static_assert(std::is_trivially_copyable_v<Body> &&
                  alignof(Body) <= reflection_payload_alignment);
    return *reinterpret_cast<const Body*>(payload + sizeof(ReflectionMessageHead));
}
// The variable-length tail after the body.
template <class Body> const u8* reflection_tail(const u8* payload) {
    return payload + sizeof(ReflectionMessageHead) + sizeof(Body);
}

} // namespace korvalin
