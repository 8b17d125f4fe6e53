// ScriptDataStore: the keyed, typed, variable-size records behind the script data of units,
// worlds, levels and the application, as a tree of chains inside one BlockBuffer.
//
// A chain is named by the offset of its head slot, a word holding the offset of its first record
// or -1. A record is five little-endian words and a payload: key, next record (-1 at the end),
// kind (nested_kind: the payload is the head slot of a further chain), payload size (a multiple
// of 4), then the payload. The owner gives meaning to keys and kinds.
//
// Owned by its object and used on one thread at a time. Payload pointers are valid until the next
// record is added; keep offsets across additions. The data handed in must not point into the
// store. Failure: when the allocator has no memory, add_record and set_record return null and
// leave every chain as it was.
#pragma once

#include "foundation/containers/block_buffer.h"

namespace korvalin {

class ScriptDataStore : public BlockBuffer {
public:
    static constexpr i32 nested_kind = -1;
    static constexpr u32 header_size = 16;

    explicit ScriptDataStore(Allocator& allocator) : BlockBuffer(allocator) {}

    // Appends a record at the chain position slot (a head slot of an empty chain, or the next
    // word of a chain's last record). The payload is size bytes of data, zero-padded to a
    // multiple of 4. Returns the payload.
    u8* add_record(u32 slot, u32 key, i32 kind, u32 size, const void* data);
    // Stores the value of key in the chain. The first record with the key is overwritten in place
    // when its stored size equals size; otherwise it is freed and the value is appended at the
    // chain's end. Returns the payload.
    u8* set_record(u32 head_slot, u32 key, i32 kind, u32 size, const void* data);
    // Appends the payload of every record of kind, in chain order, searching each nested chain
    // where its record stands.
    void find_all(u32 head_slot, i32 kind, Array<u8*>& out);
    // Replaces the store with stored bytes whose word 0 is the root chain head, after checking
    // every chain (offsets, sizes and nesting inside the bytes, no record reached twice); false,
    // with the store as it was, for bytes that fail or a copy that cannot be had.
    bool load(const u8* data, u32 size);
};

} // namespace korvalin
