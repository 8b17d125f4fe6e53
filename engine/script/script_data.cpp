/*
 * Stores, reads and tests Lua values under key paths in a store of linked records addressed by
 * byte offset. Setting and getting share one walk: resolve goes down through nested records to the
 * head slot of the last chain and the final key, and find then looks in that chain. A set releases
 * the old value before it writes the new record or removes the old one. That order matters,
 * because the payload is what leads to a registry reference or a child chain.
 */
#include "script/script_data.h"

#include "foundation/text/id_hash.h"
#include "script/lua_environment.h"
#include "script/script_handle.h"
#include "script/script_temporaries.h"
#include "script/script_type_tag.h"

#include <cstdint>
#include <cstring>

namespace korvalin {

namespace {

using namespace script_data_kind;

constexpr u32 root_slot = 0;
constexpr u32 header = ScriptDataStore::header_size;
constexpr u32 next_word = 4;
constexpr u32 kind_word = 8;
constexpr u32 size_word = 12;

// Copied into the record as raw bytes. On a 64-bit build the pointer and the two i32 fill all 16
// bytes, so unused takes the place of padding and no byte is left indeterminate.
struct LuaReferencePayload {
    lua_State* state;
    i32 reference;
    i32 unused;
};
static_assert(sizeof(LuaReferencePayload) == 16);

// A string key is the IdHash32 of its bytes, a number key its integer; a key of any other type
// keeps the previous key's value.
u32 key_of(lua_State* L, i32 index, u32 previous) {
    switch (lua_type(L, index)) {
    case LUA_TSTRING: {
        size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        return IdHash32::from_data(i32(length), text).id;
    }
    case LUA_TNUMBER:
        return u32(i32(lua_tointeger(L, index)));
    default:
        return previous;
    }
}

// The record with key in the chain at head, or -1.
i32 find(const ScriptDataStore& store, u32 head, u32 key) {
    if (store.size() == 0)
        return -1;
    for (i32 record = store.read_word(head); record != -1;
         record = store.read_word(u32(record) + next_word))
        if (u32(store.read_word(u32(record))) == key)
            return record;
    return -1;
}

i32 kind_of(const ScriptDataStore& store, i32 record) {
    return store.read_word(u32(record) + kind_word);
}

u8* payload_of(ScriptDataStore& store, i32 record) {
    return store.data() + record + header;
}

// Payloads are only 4-byte aligned: read them by copy.
template <class T> T read_payload(const u8* payload) {
    T value;
    std::memcpy(&value, payload, sizeof value);
    return value;
}

// Lets go of what the record holds: its registry reference, or its whole nested chain.
void release_value(ScriptDataStore& store, i32 record) {
    i32 kind = kind_of(store, record);
    if (kind == lua_reference) {
        auto payload = read_payload<LuaReferencePayload>(payload_of(store, record));
        // Worlds the scripts left are released after the state has closed with its registry.
        if (LuaEnvironment::is_open(payload.state))
            luaL_unref(payload.state, LUA_REGISTRYINDEX, payload.reference);
        // luaL_unref ignores a negative reference such as LUA_NOREF and lua_rawgeti finds nil
        // under it, so a second release does nothing and a read gives nil.
        payload.reference = LUA_NOREF;
        std::memcpy(payload_of(store, record), &payload, sizeof payload);
    } else if (kind == nested) {
        u32 head = u32(record) + header;
        for (i32 child = store.read_word(head); child != -1;) {
            // The next offset and the size are read while the child is still allocated, and the
            // child lets go of its own value before its block is freed.
            i32 next = store.read_word(u32(child) + next_word);
            release_value(store, child);
            store.free(u32(child), u32(store.read_word(u32(child) + size_word)) + header);
            child = next;
        }
        store.write_word(head, -1);
    }
}

// Unlinks and frees the record only; what it holds must already have gone through release_value.
// slot is the word that points at the current record, first the head and then the next word of the
// record before it, so unlinking the first record needs no special case.
void remove(ScriptDataStore& store, u32 head, u32 key) {
    for (u32 slot = head; store.read_word(slot) != -1;) {
        u32 record = u32(store.read_word(slot));
        if (u32(store.read_word(record)) == key) {
            store.write_word(slot, store.read_word(record + next_word));
            store.free(record, u32(store.read_word(record + size_word)) + header);
            return;
        }
        slot = record + next_word;
    }
}

// Walks the first key_count keys of args, creating nested levels when asked; gives the head
// slot of the last chain and the final key (window index key_count + 1).
bool resolve(ScriptDataStore& store, LuaStack& args, i32 key_count, bool create, u32& head,
             u32& key) {
    if (store.size() == 0) {
        // The first block of an empty store has to land at offset 0, where resolve and
        // script_data_release start; anywhere else counts as failure.
        if (!create || store.allocate(4) != root_slot)
            return false;
        store.write_word(root_slot, -1);
    }
    head = root_slot;
    key = 0;
    for (i32 i = 1;; ++i) {
        key = key_of(args.L, args.index(i), key);
        // With key_count 1 and the window a, b, 5, the pass for i = 1 enters level a and the pass
        // for i = 2 stops here with key b, not yet looked up.
        if (i == key_count + 1)
            return true;
        i32 record = find(store, head, key);
        if (record < 0 || kind_of(store, record) != nested) {
            if (!create)
                return false;
            // A plain value in the middle of the path gives way to a level, so its reference, if
            // it has one, is given back before set_record replaces the payload.
            if (record >= 0)
                release_value(store, record);
            i32 empty = -1;
            u8* payload = store.set_record(head, key, nested, sizeof empty, &empty);
            if (!payload)
                return false;
            head = u32(payload - store.data());
            continue;
        }
        head = u32(record) + header;
    }
}

// Goes down into nested levels but frees no record and leaves plain values alone; calling
// release_value on a nested record would drop the whole level instead.
void release_chain_references(ScriptDataStore& store, u32 head) {
    for (i32 record = store.read_word(head); record != -1;
         record = store.read_word(u32(record) + next_word)) {
        i32 kind = kind_of(store, record);
        if (kind == nested)
            release_chain_references(store, u32(record) + header);
        else if (kind == lua_reference)
            release_value(store, record);
    }
}

} // namespace

void script_data_set_from_lua(ScriptDataStore& store, LuaStack& args) {
    i32 n = args.count();
    if (n < 2)
        return;
    lua_State* L = args.L;
    u32 head, key;
    if (!resolve(store, args, n - 2, true, head, key))
        return;

    i32 value = args.index(n);
    i32 kind = 0; // nil: remove
    const void* data = nullptr;
    u32 size = 0;
    // Declared outside the switch because data still points here when set_record reads it, after
    // the locals of each case are gone.
    u8 bytes[sizeof(LuaReferencePayload)];
    switch (lua_type(L, value)) {
    case LUA_TNIL:
        break;
    case LUA_TBOOLEAN: {
        u32 flag = lua_toboolean(L, value) ? 1 : 0;
        std::memcpy(bytes, &flag, sizeof flag);
        kind = boolean, data = bytes, size = sizeof flag;
        break;
    }
    case LUA_TNUMBER: {
        // Kept in single precision, so 16777217 reads back as 16777216.
        f32 number_value = f32(lua_tonumber(L, value));
        std::memcpy(bytes, &number_value, sizeof number_value);
        kind = number, data = bytes, size = sizeof number_value;
        break;
    }
    case LUA_TSTRING: {
        size_t length = 0;
        data = lua_tolstring(L, value, &length);
        kind = string, size = u32(length + 1);
        break;
    }
    case LUA_TLIGHTUSERDATA: {
        void* pointer = lua_touserdata(L, value);
        // Tested first: an odd value is no address but a shifted number with the low bit set, so
        // 11 gives reference 5 and the push turns 5 back into 11.
        if (uintptr_t(pointer) & 1) {
            u32 reference = u32(uintptr_t(pointer) >> 1);
            std::memcpy(bytes, &reference, sizeof reference);
            kind = unit, data = bytes, size = sizeof reference;
            break;
        }
        // Only a temporary is copied by value; any other pointer is kept as it stands.
        u32 tag = temporary_tag(L, pointer);
        const char* components = static_cast<const char*>(pointer) + 4;
        if (tag == script_type_tag::vector3)
            kind = vector3, data = components, size = 3 * sizeof(f32);
        else if (tag == script_type_tag::quaternion)
            kind = quaternion, data = components, size = 4 * sizeof(f32);
        else if (tag == script_type_tag::matrix4x4)
            kind = matrix4x4, data = components, size = 16 * sizeof(f32);
        else {
            std::memcpy(bytes, &pointer, sizeof pointer);
            kind = light_userdata, data = bytes, size = sizeof pointer;
        }
        break;
    }
    case LUA_TTABLE:
    case LUA_TFUNCTION:
    case LUA_TUSERDATA:
        kind = lua_reference;
        break;
    default:
        // Returning before the old value is released keeps what the final key already holds.
        return; // threads and cdata are not kept
    }

    i32 existing = find(store, head, key);
    if (existing >= 0)
        release_value(store, existing);
    if (kind == 0) {
        remove(store, head, key);
        return;
    }
    if (kind == lua_reference) {
        // Held by the main state: a coroutine that stored the value may be gone when it is freed.
        LuaReferencePayload payload{LuaEnvironment::from_state(L)->state(), 0, 0};
        lua_pushvalue(L, value);
        // The registry is shared by all coroutines of a state, so a reference made through L can
        // be freed through the main state.
        payload.reference = luaL_ref(L, LUA_REGISTRYINDEX);
        std::memcpy(bytes, &payload, sizeof payload);
        data = bytes, size = sizeof payload;
        // Without a record nothing would ever give the new reference back, so it is freed here.
        if (!store.set_record(head, key, kind, size, data))
            luaL_unref(L, LUA_REGISTRYINDEX, payload.reference);
        return;
    }
    store.set_record(head, key, kind, size, data);
}

i32 script_data_push_to_lua(ScriptDataStore& store, LuaStack& args) {
    lua_State* L = args.L;
    i32 n = args.count();
    u32 head, key;
    // The order of the tests matters: head and key have values only once resolve has returned
    // true.
    i32 record =
        n >= 1 && resolve(store, args, n - 1, false, head, key) ? find(store, head, key) : -1;
    if (record < 0) {
        lua_pushnil(L);
        return 1;
    }
    const u8* payload = payload_of(store, record);
    switch (kind_of(store, record)) {
    case boolean:
        lua_pushboolean(L, read_payload<u32>(payload) != 0);
        break;
    case number:
        lua_pushnumber(L, read_payload<f32>(payload));
        break;
    case string:
        lua_pushstring(L, reinterpret_cast<const char*>(payload));
        break;
    case vector3:
        lua_push_vector3(args, read_payload<Vector3>(payload));
        break;
    case quaternion:
        lua_push_quaternion(args, read_payload<Quaternion>(payload));
        break;
    case matrix4x4:
        lua_push_matrix4x4(args, read_payload<Matrix4x4>(payload));
        break;
    case unit:
        lua_pushlightuserdata(
            L, reinterpret_cast<void*>(uintptr_t(read_payload<u32>(payload)) << 1 | 1));
        break;
    case light_userdata:
        lua_pushlightuserdata(L, read_payload<void*>(payload));
        break;
    case lua_reference:
        // Pushes the same object that was stored, not a copy, so later changes to a table show
        // through.
        lua_rawgeti(L, LUA_REGISTRYINDEX, read_payload<LuaReferencePayload>(payload).reference);
        break;
    default:
        lua_pushnil(L);
        break;
    }
    return 1;
}

i32 script_data_has(ScriptDataStore& store, LuaStack& args) {
    i32 n = args.count();
    u32 head, key;
    bool found =
        n >= 1 && resolve(store, args, n - 1, false, head, key) && find(store, head, key) >= 0;
    lua_pushboolean(args.L, found);
    return 1;
}

void script_data_release(ScriptDataStore& store) {
    if (store.size() != 0)
        release_chain_references(store, root_slot);
}

} // namespace korvalin
