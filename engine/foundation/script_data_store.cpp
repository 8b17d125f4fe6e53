/*
 * Adds, replaces, searches and loads records that link to one another by byte offset inside the
 * inherited buffer. Offsets, unlike pointers, stay right when the bytes move, so payload addresses
 * are worked out last. set_record walks a chain by the slot that points at each record, which lets
 * it unlink one without a back link, and leaves the append to add_record. find_all follows links
 * unchecked, while load tests the links it follows in incoming bytes before copying them in.
 */
#include "foundation/script_data_store.h"

#include "foundation/memory/memory_globals.h"

#include <cstring>

namespace korvalin {

namespace {

enum RecordWord : u32 { key_word = 0, next_word = 4, kind_word = 8, size_word = 12 };

// Leaves room for rounding and the header: the largest payload becomes 0x7FFFFFC0, and 16 more
// bytes still fit a positive i32.
constexpr u32 largest_payload = 0x7FFFFFFFu - 64;

u32 rounded_size(u32 size) {
    return (size + 3) & ~3u;
}

} // namespace

u8* ScriptDataStore::add_record(u32 slot, u32 key, i32 kind, u32 size, const void* data) {
    if (size > largest_payload)
        return nullptr;
    u32 payload_size = rounded_size(size);
    u32 record = allocate(payload_size + header_size);
    if (record == no_block)
        return nullptr;
    // Overwrites the slot's link, so the slot must hold -1 or the rest of its chain is lost.
    write_word(slot, i32(record));
    write_word(record + key_word, i32(key));
    write_word(record + next_word, -1);
    write_word(record + kind_word, kind);
    write_word(record + size_word, i32(payload_size));
    u8* payload = this->data() + record + header_size;
    // Clears the padding before the copy: 5 bytes of data take 8, the last three zero.
    if (size < payload_size)
        std::memset(payload, 0, payload_size);
    if (size > 0)
        std::memcpy(payload, data, size);
    return payload;
}

u8* ScriptDataStore::set_record(u32 head_slot, u32 key, i32 kind, u32 size, const void* data) {
    // Room first: once the old record is unlinked, adding the new one must not fail.
    if (size > largest_payload || !reserve(rounded_size(size) + header_size))
        return nullptr;
    u32 slot = head_slot;
    for (i32 record = read_word(slot); record != -1; record = read_word(slot)) {
        u32 at = u32(record);
        if (u32(read_word(at + key_word)) == key) {
            u32 stored = u32(read_word(at + size_word));
            // The stored size is the rounded one, so a 5-byte value never matches its own 8-byte
            // record and is appended afresh.
            if (stored == size) {
                write_word(at + kind_word, kind);
                u8* payload = this->data() + at + header_size;
                if (size > 0)
                    std::memcpy(payload, data, size);
                return payload;
            }
            write_word(slot, read_word(at + next_word));
            free(at, stored + header_size);
            break;
        }
        slot = at + next_word;
    }
    // After an unlink the slot points at the removed record's successor, so walk on to the end.
    while (read_word(slot) != -1)
        slot = u32(read_word(slot)) + next_word;
    return add_record(slot, key, kind, size, data);
}

void ScriptDataStore::find_all(u32 head_slot, i32 kind, Array<u8*>& out) {
    for (i32 record = read_word(head_slot); record != -1;
         record = read_word(u32(record) + next_word)) {
        u32 at = u32(record);
        i32 record_kind = read_word(at + kind_word);
        if (record_kind == nested_kind)
            find_all(at + header_size, kind, out);
        else if (record_kind == kind)
            out.push_back(this->data() + at + header_size);
    }
}

namespace {

i32 stored_word(const u8* data, u32 offset) {
    i32 value;
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

} // namespace

bool ScriptDataStore::load(const u8* data, u32 size) {
    if (size < 4 || size > 0x7FFFFFFFu)
        return false;
    // Every record is at least a header, so a walk that visits more records than fit has met a
    // record twice. Nested chains go on a stack of our own, not the call stack.
    u32 budget = size / header_size;
    PodArray<u32> heads(default_allocator());
    heads.push_back(0);
    while (heads.size() != 0) {
        u32 slot = heads[heads.size() - 1];
        heads.pop_back();
        for (i32 record = stored_word(data, slot); record != -1;
             record = stored_word(data, u32(record) + next_word)) {
            // The budget test comes first: below 16 bytes the budget is 0, which returns before
            // size - header_size can wrap.
            if (budget-- == 0 || record < 0 || (record & 3) != 0 ||
                u32(record) > size - header_size)
                return false;
            u32 at = u32(record);
            i32 payload = stored_word(data, at + size_word);
            if (payload < 0 || (payload & 3) != 0 || u32(payload) > size - header_size - at)
                return false;
            if (stored_word(data, at + kind_word) == nested_kind) {
                if (payload < 4)
                    return false;
                u32 waiting = heads.size();
                heads.push_back(at + header_size);
                // An unchanged size means the push found no memory.
                if (heads.size() == waiting)
                    return false;
            }
        }
    }
    return assign(data, size);
}

} // namespace korvalin
