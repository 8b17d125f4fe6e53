// CommandBuffer: the growable byte buffer under every record stream of the renderer (state
// reflection messages, render-context commands, resource-context commands), and the one record
// envelope those streams share, so that one writer and one reader serve them all:
//
//     +0 u32 kind  +4 u32 record size  +8 u32 payload offset  +12 reserved  +16 padding, payload
//
// A record starts at a 4-byte aligned offset; its size counts header, padding and payload. The
// writer picks the payload's alignment (at most 16, the data block's own alignment), so payload
// offsets within the buffer and addresses in memory agree.
//
// Ownership: the buffer owns its data block, from the allocator it was built with. Growth moves
// the block: offsets stay valid, pointers into the old block do not. Buffers never shrink, so a
// recycled stream records without allocating once it has grown to its frame's size.
//
// Threads: no lock. One writer fills it; the reader runs only after the writer has finished.
//
// Failure: recording never fails; a buffer that cannot get memory to grow ends the process
// through the fatal path, since a lost command would draw a wrong frame or leak a GPU resource.
#pragma once

#include "foundation/memory/allocator.h"

namespace korvalin {

struct CommandRecordHeader {
    u32 kind;
    u32 size;
    u32 payload_offset;
    u32 reserved; // neither written nor read
};
static_assert(sizeof(CommandRecordHeader) == 16);

// One record as the reader hands it out.
struct CommandRecord {
    u32 kind;
    u32 offset;       // of the record within the buffer
    u32 size;         // of the whole record
    u32 payload_size; // size minus the payload offset
    const u8* payload;
};

class CommandBuffer {
public:
    // Called before the buffer grows, with the size it needs.
    using GrowCallback = void (*)(void* user, u32 needed);

    CommandBuffer(Allocator& allocator, u32 initial_capacity);
    ~CommandBuffer();
    CommandBuffer(const CommandBuffer&) = delete;
    CommandBuffer& operator=(const CommandBuffer&) = delete;

    void set_grow_callback(GrowCallback callback, void* user) {
        grow_callback_ = callback;
        grow_user_ = user;
    }

    // Appends a record with payload_size bytes copied from payload and returns where the payload
    // landed (valid until the buffer grows again).
    u8* write_record(u32 kind, const void* payload, u32 payload_size, u32 alignment);
    // The same without the copy: the caller fills the payload through the returned address. The
    // record counts as written at once.
    u8* reserve_record(u32 kind, u32 payload_size, u32 alignment);
    // The size a record of payload_size bytes at alignment takes when written at the current end.
    u32 record_size(u32 payload_size, u32 alignment) const;

    // Makes room for needed bytes in all: new capacity max(2 x capacity + 10, needed), the whole
    // old block copied.
    void grow(u32 needed);
    // Forgets the records and rewinds the reader; the capacity stays.
    void clear() {
        size_ = 0;
        cursor_ = 0;
    }

    // The reader: rewind, then take records until there are none.
    void rewind() { cursor_ = 0; }
    // Takes the record at the cursor and moves the cursor past it; false at the end.
    bool next_record(CommandRecord& record);

    u8* data() { return data_; }
    const u8* data() const { return data_; }
    u32 size() const { return size_; }
    u32 capacity() const { return capacity_; }
    u32 cursor() const { return cursor_; }
    Allocator& allocator() const { return *allocator_; }

private:
    Allocator* allocator_;
    u8* data_ = nullptr;
    u32 capacity_ = 0;
    u32 size_ = 0;
    u32 cursor_ = 0;
    GrowCallback grow_callback_ = nullptr;
    void* grow_user_ = nullptr;
};

} // namespace korvalin
