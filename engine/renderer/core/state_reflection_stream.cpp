/*
 * Owns a frame's message buffers and writes messages into them. Update buffers are made on demand,
 * kept across reset and deleted only with the stream, so a reused stream makes another one only
 * when a frame reserves more than the stream already has.
 */
#include "renderer/core/state_reflection_stream.h"

#include "foundation/fatal_error.h"

#include <cstring>

namespace korvalin {

StateReflectionStream::StateReflectionStream(Allocator& parent)
    : create_destroy_allocator_("create_destroy", parent), update_allocator_("update", parent),
      update_buffers_(update_allocator_),
      create_buffer_(create_destroy_allocator_, initial_buffer_size),
      destroy_buffer_(create_destroy_allocator_, initial_buffer_size) {
    reserve_update_buffers(1); // update buffer 0
}

StateReflectionStream::~StateReflectionStream() {
    for (CommandBuffer* buffer : update_buffers_)
        delete_object(update_allocator_, buffer);
}

void StateReflectionStream::reset() {
    for (u32 i = 0; i < update_buffers_in_use_; ++i)
        update_buffers_[i]->clear();
    update_buffers_in_use_ = 1;
    create_buffer_.clear();
    destroy_buffer_.clear();
}

u32 StateReflectionStream::reserve_update_buffers(u32 count) {
    // The constructor's call finds no buffers although one is counted as in use, so it starts at 0
    // and makes buffer 0. With 1 in use, a later call for 3 returns 1 and leaves 4 in use.
    u32 first = update_buffers_.empty() ? 0 : update_buffers_in_use_;
    u32 needed = first + count;
    while (update_buffers_.size() < needed) {
        auto* buffer =
            make_object<CommandBuffer>(update_allocator_, update_allocator_, initial_buffer_size);
        u32 size = update_buffers_.size();
        if (buffer)
            update_buffers_.push_back(buffer);
        // A failed push_back shows only as an unchanged size.
        if (!buffer || update_buffers_.size() == size)
            show_fatal_error("Out of memory for a state reflection update buffer");
    }
    update_buffers_in_use_ = needed;
    return first;
}

void write_reflection_message(CommandBuffer& buffer, u32 kind, u32 receiver_type, u32 handle,
                              const void* data, u32 data_size, u32 alignment) {
    u8* payload =
        buffer.reserve_record(kind, u32(sizeof(ReflectionMessageHead)) + data_size, alignment);
    ReflectionMessageHead head{receiver_type, handle};
    std::memcpy(payload, &head, sizeof head);
    // data may be null when data_size is 0.
    if (data_size != 0)
        std::memcpy(payload + sizeof head, data, data_size);
}

} // namespace korvalin
