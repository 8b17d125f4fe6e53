/*
 * Appends records to one memory block and walks them back in the order written. Writer and reader
 * share one rule: after each record the position is rounded up to 4 bytes, so cursor_ lands on the
 * headers exactly where size_ placed them. An append may move the block through grow, so a
 * reserved payload must be filled before the next append.
 */
#include "renderer/core/command_buffer.h"

#include "foundation/fatal_error.h"
#include "foundation/memory/thread_temp_pool.h"

#include <cstring>

namespace korvalin {

namespace {

constexpr u32 data_alignment = 16;

u8* allocate_block(Allocator& allocator, u64 size) {
    if (size == 0)
        return nullptr;
    auto* block = static_cast<u8*>(allocator.allocate(size, data_alignment).pointer);
    if (!block)
        show_fatal_error("Out of memory for a command buffer of %llu bytes",
                         static_cast<unsigned long long>(size));
    return block;
}

} // namespace

CommandBuffer::CommandBuffer(Allocator& allocator, u32 initial_capacity)
    : allocator_(&allocator), data_(allocate_block(allocator, initial_capacity)),
      capacity_(initial_capacity) {}

CommandBuffer::~CommandBuffer() {
    allocator_->deallocate(data_);
}

u32 CommandBuffer::record_size(u32 payload_size, u32 alignment) const {
    u64 header_end = u64(size_) + sizeof(CommandRecordHeader);
    // The padding depends on where the record starts: at 20 with alignment 16 the header ends at
    // 36, so 12 bytes of padding put the payload at 48, and 8 bytes of payload make a record of
    // 36.
    u64 padding = align_up(header_end, alignment) - header_end;
    return u32(sizeof(CommandRecordHeader) + padding + payload_size);
}

u8* CommandBuffer::reserve_record(u32 kind, u32 payload_size, u32 alignment) {
    u32 start = size_;
    u32 size = record_size(payload_size, alignment);
    u64 end = u64(start) + size;
    if (end > 0xFFFFFFFFu)
        show_fatal_error("A command buffer cannot hold %llu bytes",
                         static_cast<unsigned long long>(end));
    if (end > capacity_)
        grow(u32(end));
    u32 payload_offset = size - payload_size;
    CommandRecordHeader header{kind, size, payload_offset, 0};
    std::memcpy(data_ + start, &header, sizeof(header));
    size_ = u32(align_up(end, 4));
    return data_ + start + payload_offset;
}

u8* CommandBuffer::write_record(u32 kind, const void* payload, u32 payload_size, u32 alignment) {
    u8* target = reserve_record(kind, payload_size, alignment);
    if (payload_size != 0)
        std::memcpy(target, payload, payload_size);
    return target;
}

void CommandBuffer::grow(u32 needed) {
    // Runs while the old block and capacity are still in place.
    if (grow_callback_)
        grow_callback_(grow_user_, needed);
    // The extra 10 gives a buffer of capacity 0 something to grow from. A large record overrides
    // the doubling: capacity 100 with 300 needed becomes 300, not 210.
    u64 doubled = 2 * u64(capacity_) + 10;
    u64 capacity = doubled > needed ? doubled : needed;
    // The top of the 32-bit range still holds every record that fits in a u32 size.
    if (capacity > 0xFFFFFFFFu)
        capacity = 0xFFFFFFFFu;
    u8* block = allocate_block(*allocator_, capacity);
    // A buffer built with capacity 0 has no block to copy.
    if (data_)
        std::memcpy(block, data_, capacity_);
    allocator_->deallocate(data_);
    data_ = block;
    capacity_ = u32(capacity);
}

bool CommandBuffer::next_record(CommandRecord& record) {
    if (cursor_ >= size_)
        return false;
    CommandRecordHeader header;
    std::memcpy(&header, data_ + cursor_, sizeof(header));
    record.kind = header.kind;
    record.offset = cursor_;
    record.size = header.size;
    record.payload_size = header.size - header.payload_offset;
    record.payload = data_ + cursor_ + header.payload_offset;
    cursor_ = u32(align_up(u64(cursor_) + header.size, 4));
    return true;
}

} // namespace korvalin
