/*
 * Keeps script values as records in one byte buffer and links them by offset, so that the links
 * survive when the buffer grows and moves. A set walks the key path with resolve, releases the old
 * value, then lets set_record overwrite the record or replace it through add_record and
 * allocate_block; push_to_lua and has use resolve and find and leave the buffer unchanged. Blocks
 * freed by free_block go on a list that allocate_block searches before it grows the buffer.
 * Registry references have to be released while their Lua state is still open and before the store
 * is destroyed.
 */
#include "script/script_data_store.h"

#include "foundation/text/id_hash.h"
#include "script/lua_environment.h"
#include "script/script_temporaries.h"
#include "script/script_type_tag.h"

#include <cstdint>
#include <cstring>

namespace korvalin {

namespace {

constexpr i32 record_header = 16;
constexpr i32 next_field = 4;
constexpr i32 kind_field = 8;
constexpr i32 size_field = 12;

struct LuaReferencePayload {
    lua_State* state;
    i32 reference;
    i32 unused;
};
static_assert(sizeof(LuaReferencePayload) == 16);

// A string key is the IdHash32 of its bytes, a number key its integer; a key of any other type
// keeps the previous key's value.
i32 key_of(lua_State* L, i32 index, i32 previous) {
    // Tested by type first, because lua_tolstring would turn a number in the window into a string
    // in place.
    switch (lua_type(L, index)) {
    case LUA_TSTRING: {
        size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        return i32(IdHash32::from_data(i32(length), text).id);
    }
    case LUA_TNUMBER: return i32(lua_tointeger(L, index));
    // resolve starts with 0 as the previous key, so a path that begins with a boolean uses key 0.
    default: return previous;
    }
}

} // namespace

// Makes the empty root chain. find, resolve and release_lua_references test for an empty buffer,
// since the root slot exists only when this resize succeeded.
ScriptDataStore::ScriptDataStore(Allocator& allocator) : buffer_(allocator) {
    if (buffer_.resize(4))
        set_word(0, -1);
}

i32 ScriptDataStore::word(i32 offset) const {
    i32 value;
    std::memcpy(&value, buffer_.data() + offset, sizeof value);
    return value;
}

void ScriptDataStore::set_word(i32 offset, i32 value) {
    std::memcpy(buffer_.data() + offset, &value, sizeof value);
}

i32 ScriptDataStore::find(i32 head, i32 key) const {
    if (buffer_.size() == 0)
        return -1;
    for (i32 record = word(head); record != -1; record = word(record + next_field))
        if (word(record) == key)
            return record;
    return -1;
}

// Gives a block of exactly length bytes, the first match on the free list or new space at the end,
// and never splits a larger one. Lengths are multiples of 4, which keeps the offsets so too. The
// bytes of a reused block are old, and growing may move the buffer, so pointers into it taken
// earlier are no longer valid.
i32 ScriptDataStore::allocate_block(u32 length) {
    for (i32 slot = -1, block = free_head_; block != -1;
         slot = block, block = word(block + next_field)) {
        if (u32(word(block)) != length)
            continue;
        if (slot == -1)
            free_head_ = word(block + next_field);
        else
            set_word(slot + next_field, word(block + next_field));
        return block;
    }
    u32 offset = buffer_.size();
    if (!buffer_.resize(offset + length))
        return -1;
    return i32(offset);
}

// Turns a record into a free-list entry in its own bytes. Its key and next link are overwritten,
// so a caller has to read the next link beforehand.
void ScriptDataStore::free_block(i32 record) {
    set_word(record, word(record + size_field) + record_header);
    set_word(record + next_field, free_head_);
    free_head_ = record;
}

i32 ScriptDataStore::add_record(i32 slot, i32 key, i32 kind, const void* data, u32 size) {
    // Rounds up to whole words: 6 bytes give 8 and a block of 24, with the last 2 bytes zeroed
    // below.
    u32 rounded = (size + 3) & ~3u;
    i32 record = allocate_block(rounded + record_header);
    if (record < 0)
        return -1;
    // Linked only after the allocation succeeded, so a failure leaves the chain as it was. The
    // slot is an offset and still right if the buffer moved.
    set_word(slot, record);
    set_word(record, key);
    set_word(record + next_field, -1);
    set_word(record + kind_field, kind);
    set_word(record + size_field, i32(rounded));
    u8* payload = buffer_.data() + record + record_header;
    std::memset(payload, 0, rounded);
    std::memcpy(payload, data, size);
    return record;
}

i32 ScriptDataStore::set_record(i32 head, i32 key, i32 kind, const void* data, u32 size) {
    i32 slot = head;
    for (i32 record = word(slot); record != -1; record = word(slot)) {
        if (word(record) != key) {
            slot = record + next_field;
            continue;
        }
        // The stored size is the rounded one, so a 6-byte string stored as 8 does not match its
        // own size and is replaced, while a number over a boolean, 4 bytes each, is overwritten in
        // place.
        if (u32(word(record + size_field)) == size) {
            set_word(record + kind_field, kind);
            std::memcpy(buffer_.data() + record + record_header, data, size);
            return record;
        }
        // The slot now leads to the record after the removed one, so the loop goes on without
        // advancing and ends with slot at the tail, where the new record is added.
        set_word(slot, word(record + next_field));
        free_block(record);
    }
    return add_record(slot, key, kind, data, size);
}

void ScriptDataStore::release_value(i32 record) {
    i32 kind = word(record + kind_field);
    if (kind == kind_lua_reference) {
        LuaReferencePayload payload;
        std::memcpy(&payload, buffer_.data() + record + record_header, sizeof payload);
        luaL_unref(payload.state, LUA_REGISTRYINDEX, payload.reference);
        // With LUA_NOREF in place a second release does nothing, and lua_rawgeti pushes nil.
        payload.reference = LUA_NOREF;
        std::memcpy(buffer_.data() + record + record_header, &payload, sizeof payload);
    } else if (kind == kind_nested) {
        i32 head = record + record_header;
        for (i32 child = word(head); child != -1;) {
            // Read first, because free_block puts the free-list link into this word.
            i32 next = word(child + next_field);
            release_value(child);
            free_block(child);
            child = next;
        }
        set_word(head, -1);
    }
}

void ScriptDataStore::remove(i32 head, i32 key) {
    for (i32 slot = head, record = word(slot); record != -1;
         slot = record + next_field, record = word(slot)) {
        if (word(record) == key) {
            set_word(slot, word(record + next_field));
            free_block(record);
            return;
        }
    }
}

bool ScriptDataStore::resolve(LuaStack& args, i32 key_count, bool create, i32& head, i32& key) {
    if (buffer_.size() == 0)
        return false;
    head = 0;
    key = 0;
    for (i32 i = 1;; ++i) {
        key = key_of(args.L, args.index(i), key);
        if (i == key_count + 1)
            return true;
        i32 record = find(head, key);
        if (record < 0 || word(record + kind_field) != kind_nested) {
            if (!create)
                return false;
            // Released before set_record touches the payload: a number has 4 bytes like a head
            // slot, so its record becomes the level in place.
            if (record >= 0)
                release_value(record);
            i32 empty = -1;
            // On a new store, the window a, b, 5 puts level a at offset 4 with its head slot at
            // 20, then the number's record at 24 and its float at 40, 44 bytes in all.
            record = set_record(head, key, kind_nested, &empty, sizeof empty);
            if (record < 0)
                return false;
        }
        head = record + record_header;
    }
}

void ScriptDataStore::set_from_lua(LuaStack& args) {
    i32 n = args.count();
    if (n < 2)
        return;
    lua_State* L = args.L;
    i32 head, key;
    if (!resolve(args, n - 2, true, head, key))
        return;

    i32 value = args.index(n);
    i32 kind = 0;
    const void* data = nullptr;
    u32 size = 0;
    u8 bytes[64];
    switch (lua_type(L, value)) {
    case LUA_TNIL: break;
    case LUA_TBOOLEAN: {
        u32 flag = lua_toboolean(L, value) ? 1 : 0;
        std::memcpy(bytes, &flag, sizeof flag);
        kind = kind_boolean, data = bytes, size = sizeof flag;
        break;
    }
    case LUA_TNUMBER: {
        f32 number = f32(lua_tonumber(L, value));
        std::memcpy(bytes, &number, sizeof number);
        kind = kind_number, data = bytes, size = sizeof number;
        break;
    }
    case LUA_TSTRING: {
        size_t length = 0;
        data = lua_tolstring(L, value, &length);
        kind = kind_string, size = u32(length + 1);
        break;
    }
    case LUA_TLIGHTUSERDATA: {
        void* pointer = lua_touserdata(L, value);
        u32 tag = 0;
        // Odd values are no addresses, so they are sorted out before the tag is read: 11 holds
        // reference 5, which push_to_lua turns back into 11.
        if (uintptr_t(pointer) & 1) {
            u32 reference = u32(uintptr_t(pointer) >> 1);
            std::memcpy(bytes, &reference, sizeof reference);
            kind = kind_unit, data = bytes, size = sizeof reference;
            break;
        }
        if (pointer)
            std::memcpy(&tag, pointer, sizeof tag);
        const char* components = static_cast<const char*>(pointer) + 4;
        if (tag == script_type_tag::vector3)
            kind = kind_vector3, data = components, size = 3 * sizeof(f32);
        else if (tag == script_type_tag::quaternion)
            kind = kind_quaternion, data = components, size = 4 * sizeof(f32);
        else if (tag == script_type_tag::matrix4x4)
            kind = kind_matrix4x4, data = components, size = 16 * sizeof(f32);
        else {
            std::memcpy(bytes, &pointer, sizeof pointer);
            kind = kind_light_userdata, data = bytes, size = sizeof pointer;
        }
        break;
    }
    case LUA_TTABLE:
    case LUA_TFUNCTION:
    case LUA_TUSERDATA: kind = kind_lua_reference; break;
    default: return; // threads and cdata are not kept
    }

    // Done before the final record is written or removed, since its payload is what leads to the
    // registry slot or the child chain.
    i32 existing = find(head, key);
    if (existing >= 0)
        release_value(existing);
    if (kind == 0) {
        remove(head, key);
        return;
    }
    if (kind == kind_lua_reference) {
        // Held by the main state: a coroutine that stores a value may be gone when it is freed.
        LuaReferencePayload payload{LuaEnvironment::from_state(L)->state(), 0, 0};
        // luaL_ref pops what it refers to, so a copy is pushed and the window keeps its value.
        lua_pushvalue(L, value);
        payload.reference = luaL_ref(L, LUA_REGISTRYINDEX);
        std::memcpy(bytes, &payload, sizeof payload);
        data = bytes, size = sizeof payload;
    }
    set_record(head, key, kind, data, size);
}

i32 ScriptDataStore::push_to_lua(LuaStack& args) {
    lua_State* L = args.L;
    i32 n = args.count();
    i32 head, key;
    i32 record = n >= 1 && resolve(args, n - 1, false, head, key) ? find(head, key) : -1;
    if (record < 0) {
        lua_pushnil(L);
        return 1;
    }
    // A payload is only 4-byte aligned, the first one at offset 20, so wider values are copied out
    // before use.
    const u8* payload = buffer_.data() + record + record_header;
    switch (word(record + kind_field)) {
    case kind_boolean: lua_pushboolean(L, word(record + record_header) != 0); break;
    case kind_number: {
        f32 number;
        std::memcpy(&number, payload, sizeof number);
        lua_pushnumber(L, number);
        break;
    }
    case kind_string: lua_pushstring(L, reinterpret_cast<const char*>(payload)); break;
    case kind_vector3: {
        Vector3 v;
        std::memcpy(&v, payload, sizeof v);
        lua_push_vector3(args, v);
        break;
    }
    case kind_quaternion: {
        Quaternion q;
        std::memcpy(&q, payload, sizeof q);
        lua_push_quaternion(args, q);
        break;
    }
    case kind_matrix4x4: {
        Matrix4x4 m;
        std::memcpy(m.v, payload, sizeof m.v);
        lua_push_matrix4x4(args, m);
        break;
    }
    case kind_unit:
        lua_pushlightuserdata(
            L, reinterpret_cast<void*>(uintptr_t(u32(word(record + record_header))) << 1 | 1));
        break;
    case kind_light_userdata: {
        void* pointer;
        std::memcpy(&pointer, payload, sizeof pointer);
        lua_pushlightuserdata(L, pointer);
        break;
    }
    case kind_lua_reference: {
        LuaReferencePayload reference;
        std::memcpy(&reference, payload, sizeof reference);
        lua_rawgeti(L, LUA_REGISTRYINDEX, reference.reference);
        break;
    }
    default: lua_pushnil(L); break;
    }
    return 1;
}

i32 ScriptDataStore::has(LuaStack& args) {
    i32 n = args.count();
    i32 head, key;
    bool found = n >= 1 && resolve(args, n - 1, false, head, key) && find(head, key) >= 0;
    lua_pushboolean(args.L, found);
    return 1;
}

// Gives back references at every depth but keeps all records, so plain values still read as
// before.
void ScriptDataStore::release_chain_references(i32 head) {
    for (i32 record = word(head); record != -1; record = word(record + next_field)) {
        i32 kind = word(record + kind_field);
        if (kind == kind_nested)
            release_chain_references(record + record_header);
        else if (kind == kind_lua_reference)
            release_value(record);
    }
}

void ScriptDataStore::release_lua_references() {
    if (buffer_.size() != 0)
        release_chain_references(0);
}

void script_data_release(ScriptDataStore& store) { store.release_lua_references(); }

} // namespace korvalin
