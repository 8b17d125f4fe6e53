// ScriptDataStore: the keyed values behind every set_data, get_data and has_data of units,
// worlds, levels and other objects, stored as linked records in one growable byte buffer.
//
// A record, at an offset that is a multiple of 4: i32 key (the IdHash32 of a string key, or the
// integer of a number key); i32 offset of the next record of its chain, -1 at the end; i32 kind;
// i32 data size rounded up to 4; the data, zero-padded. A chain is named by the offset of its head
// slot, a word holding its first record's offset (-1 when empty); the root head slot is at offset
// 0, and a record of kind -1 is a nested level whose 4-byte data is the head slot of another
// chain. Removed records go to a free list (first word: total length; second: the next free
// record) and are reused by records of the same total length. Compiled level resources store the
// same records.
//
// Owned by its object, on the allocator it was built with; main thread only. Values of kind 105
// (tables, functions, full userdata) are held through registry references, which the owner gives
// back with release_lua_references before it is destroyed. Nothing is reported: a path that does
// not resolve reads as nil and false, and values that cannot be stored (threads, cdata) are not.
#pragma once

#include "foundation/containers/array.h"
#include "script/lua_stack.h"

namespace korvalin {

class ScriptDataStore {
public:
    enum Kind : i32 {
        kind_nested = -1,
        kind_boolean = 1,        // u32 0 or 1
        kind_number = 2,         // float
        kind_string = 3,         // bytes with the NUL
        kind_vector3 = 100,      // 3 floats
        kind_quaternion = 101,   // 4 floats
        kind_matrix4x4 = 102,    // 16 floats
        kind_unit = 103,         // u32 UnitReference
        kind_light_userdata = 104, // the pointer
        kind_lua_reference = 105,  // {lua_State*; i32 registry reference}, 16 bytes
    };

    explicit ScriptDataStore(Allocator& allocator);

    // The window's values are key 1 ... key n, value; stores the value under the key path. Nil
    // removes the key. Replacing or removing a nested level lets go of everything below it.
    void set_from_lua(LuaStack& args);
    // The window's values are key 1 ... key n; pushes the stored value, or nil (also for a path
    // that ends at a nested level). Returns 1.
    i32 push_to_lua(LuaStack& args);
    // Pushes whether anything, a nested level included, is stored under the key path. Returns 1.
    i32 has(LuaStack& args);
    // Gives back the registry reference of every kind-105 value; they then read as nil.
    void release_lua_references();

    const u8* data() const { return buffer_.data(); }
    u32 size() const { return buffer_.size(); }

private:
    i32 word(i32 offset) const;
    void set_word(i32 offset, i32 value);
    // The offset of the record with key in the chain at head, or -1.
    i32 find(i32 head, i32 key) const;
    // Stores the record of key in the chain: in place when its stored size equals size, else the
    // old record is freed and a new one appended. Returns the record's offset, -1 without memory.
    i32 set_record(i32 head, i32 key, i32 kind, const void* data, u32 size);
    i32 add_record(i32 slot, i32 key, i32 kind, const void* data, u32 size);
    i32 allocate_block(u32 length);
    void free_block(i32 record);
    // Lets go of what the record holds: its registry reference, or its whole nested chain.
    void release_value(i32 record);
    void remove(i32 head, i32 key);
    // Walks the first key_count keys of args (creating nested levels when asked); gives the head
    // of the last chain and the final key, at window index key_count + 1.
    bool resolve(LuaStack& args, i32 key_count, bool create, i32& head, i32& key);
    void release_chain_references(i32 head);

    PodArray<u8> buffer_;
    i32 free_head_ = -1;
};

void script_data_release(ScriptDataStore& store);

} // namespace korvalin
