/*
 * Copies records into a ring under one lock and out again in order. write leaves a link at the old
 * write position that tells where its record went, and read follows that link, so the reader needs
 * no wrap logic of its own. post retries write and sleeps on the idle event between tries; read
 * sets that event when it finds the ring empty, so the reader must keep calling until it gets
 * false.
 */
#include "renderer/core/command_ring.h"

#include "foundation/fatal_error.h"
#include "foundation/memory/allocator.h"

#include <cstring>
#include <immintrin.h>

namespace korvalin {

namespace {

constexpr u32 link_size = 8;

void write_link(u8* at, u8* target) {
    std::memcpy(at, &target, link_size);
}

u8* read_link(const u8* at) {
    u8* target;
    std::memcpy(&target, at, link_size);
    return target;
}

} // namespace

CommandRing::CommandRing(Allocator& allocator, u32 capacity, const char* name)
    : allocator_(&allocator),
      buffer_(static_cast<u8*>(allocator.allocate(u64(capacity) + link_size, 16).pointer)),
      capacity_(capacity), write_(buffer_), read_(buffer_), idle_(true, true, name),
      work_(true, false, name) {
    if (!buffer_)
        show_fatal_error("Out of memory for the command ring %s", name);
}

CommandRing::~CommandRing() {
    allocator_->deallocate(buffer_);
}

bool CommandRing::write(const RenderCommand* command) {
    u32 size = command->size;
    u64 needed = u64(size) + link_size;
    ScopedLock hold(lock_);
    u8* end = buffer_ + capacity_;
    u8* record;
    if (u64(end - write_) > needed) {
        // Link word and record end strictly before the end, and, behind the reader, strictly
        // before it.
        if (write_ < read_ && !(u64(read_ - write_) > needed))
            return false;
        record = write_ + link_size;
    } else {
        // Wraps to the start, which is free only when the writer is ahead of the reader.
        if (write_ < read_ || !(u64(read_ - buffer_) > needed))
            return false;
        record = buffer_;
    }
    // Must come before write_ moves, as equal positions are how an empty ring is recognised.
    if (read_ == write_) {
        idle_.reset();
        work_.set();
    }
    write_link(write_, record);
    std::memcpy(record, command, size);
    write_ = record + size;
    return true;
}

void CommandRing::post(const RenderCommand* command) {
    // An empty ring may stand at any position, so the room on one side of it must exceed size + 8:
    // a record of 2056 bytes needs a capacity above 4128.
    u32 size = command->size;
    // Such a record would not fit even into an empty ring: waiting would never end.
    if (size < sizeof(RenderCommand) || size > max_record_size ||
        2 * u64(size) + 2 * link_size >= capacity_)
        show_fatal_error("A render command of %u bytes (opcode %u) does not fit the ring", size,
                         command->opcode);
    while (!write(command)) {
        stalls_.fetch_add(1, std::memory_order_release);
        stalls_.notify_all();
        // A wake-up promises no room, since another writer may fill the ring first; hence the
        // loop.
        idle_.wait();
    }
}

bool CommandRing::read(RenderCommand* out) {
    ScopedLock hold(lock_);
    if (read_ == write_) {
        work_.reset();
        idle_.set();
        return false;
    }
    read_ = read_link(read_);
    RenderCommand header;
    std::memcpy(&header, read_, sizeof(header));
    std::memcpy(out, read_, header.size);
    read_ += header.size;
    return true;
}

bool CommandRing::spin_for_work(u32 spins) {
    for (u32 i = 0; i < spins; ++i) {
        // A zero timeout only asks, and work is manual-reset, so the poll does not use up the
        // signal.
        if (work_.wait_timeout(0))
            return true;
        _mm_pause();
    }
    return false;
}

void CommandRing::reset() {
    ScopedLock hold(lock_);
    read_ = buffer_;
    write_ = buffer_;
    work_.reset();
    idle_.set();
}

} // namespace korvalin
