/*
 * Wraps engine objects in pointer-sized full userdata and gives the pointer back only when two
 * tests pass: the block's metatable is the registry table of its kind, and the check registered
 * for that kind accepts the pointer. Pushing first looks for a userdata already paired with the
 * object, and clearing nulls that block and drops the pair. A kind must be registered before its
 * objects are pushed: without a check no paired userdata is ever accepted, so each push would make
 * another. The checks are static and process-wide, while the pairs live in the Lua registry.
 */
#include "script/script_objects.h"

#include "script/lua_environment.h"

#include <cstring>

namespace korvalin {

namespace {

// The kind text is kept by pointer, not copied, so it must outlive the entry, as a string literal
// does.
struct KindCheck {
    const char* kind;
    ScriptObjectCheck check;
    const void* context;
};

// Few kinds exist; a kind past the table's end is refused at registration, not silently
// trusted.
constexpr u32 max_kinds = 32;
KindCheck kind_checks[max_kinds];
u32 kind_check_count = 0;

// Pairs objects (light userdata keys) with their userdata; weak values, so a userdata no script
// holds is collected as usual.
constexpr const char* userdata_registry_key = "korvalin.script_objects";

// The registry is read raw: a script may give it a metatable, and none of its functions may run
// inside these.
void push_registry_field(lua_State* L, const char* key) {
    lua_pushstring(L, key);
    lua_rawget(L, LUA_REGISTRYINDEX);
}

void push_userdata_table(lua_State* L) {
    push_weak_registry_table(L, userdata_registry_key, "v");
}

// Compares by text, so equal names held at different addresses find the same entry.
KindCheck* find_kind(const char* kind) {
    for (u32 i = 0; i < kind_check_count; ++i) {
        if (std::strcmp(kind_checks[i].kind, kind) == 0)
            return &kind_checks[i];
    }
    return nullptr;
}

bool object_is_live(const char* kind, const void* object) {
    const KindCheck* entry = object ? find_kind(kind) : nullptr;
    return entry && entry->check(object, entry->context);
}

// Makes a relative index survive later pushes: with five values on the stack, -1 becomes 5.
// Pseudo-indices pass through unchanged.
i32 absolute_index(lua_State* L, i32 index) {
    return index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + index + 1 : index;
}

// Expects the userdata on top of the stack. If the registry has no table for the kind, the
// userdata stays without a metatable and is_script_object refuses it.
void set_kind_metatable(lua_State* L, const char* kind) {
    push_registry_field(L, kind);
    if (lua_istable(L, -1))
        lua_setmetatable(L, -2);
    else
        lua_pop(L, 1);
}

} // namespace

void push_weak_registry_table(lua_State* L, const char* key, const char* mode) {
    push_registry_field(L, key);
    if (lua_istable(L, -1))
        return;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_createtable(L, 0, 1);
    lua_pushstring(L, mode);
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_pushstring(L, key);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

void register_script_object_kind(LuaEnvironment& environment, const char* kind,
                                 ScriptObjectCheck check, const void* context) {
    environment.get_or_create_table(kind);
    lua_pop(environment.state(), 1);
    KindCheck* entry = find_kind(kind);
    if (!entry && kind_check_count < max_kinds)
        entry = &kind_checks[kind_check_count++];
    // With the table full, entry is still null here: the kind gets no check and its objects read
    // as null.
    if (entry)
        *entry = {kind, check, context};
}

void push_script_object(lua_State* L, const char* kind, void* object) {
    if (!object) {
        lua_pushnil(L);
        return;
    }
    push_userdata_table(L);
    lua_pushlightuserdata(L, object);
    lua_rawget(L, -2);
    // A miss, a cleared block and a pair left by another kind at the same address all read as null
    // here, so a new userdata takes the pair's place.
    if (script_object(L, -1, kind) == object) {
        lua_remove(L, -2);
        return;
    }
    lua_pop(L, 1);
    void** slot = static_cast<void**>(lua_newuserdata(L, sizeof(void*)));
    *slot = object;
    set_kind_metatable(L, kind);
    lua_pushlightuserdata(L, object);
    lua_pushvalue(L, -2);
    // The stack is pairing table, userdata, key, value, which puts the table at -4.
    lua_rawset(L, -4);
    lua_remove(L, -2);
}

void push_empty_script_object(lua_State* L, const char* kind) {
    *static_cast<void**>(lua_newuserdata(L, sizeof(void*))) = nullptr;
    set_kind_metatable(L, kind);
}

bool is_script_object(lua_State* L, i32 index, const char* kind) {
    index = absolute_index(L, index);
    if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index))
        return false;
    push_registry_field(L, kind);
    bool same = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return same;
}

void* script_object(lua_State* L, i32 index, const char* kind) {
    // The size is tested before the block is read, since a smaller userdata could carry the same
    // metatable.
    if (!is_script_object(L, index, kind) || lua_objlen(L, index) != sizeof(void*))
        return nullptr;
    void* object = *static_cast<void**>(lua_touserdata(L, index));
    return object_is_live(kind, object) ? object : nullptr;
}

void clear_script_object(lua_State* L, const char* kind, void* object) {
    if (!object)
        return;
    push_userdata_table(L);
    lua_pushlightuserdata(L, object);
    lua_rawget(L, -2);
    // The object may be gone from its owner's lists already: the block is matched as it is.
    if (is_script_object(L, -1, kind) && lua_objlen(L, -1) == sizeof(void*) &&
        *static_cast<void**>(lua_touserdata(L, -1)) == object)
        *static_cast<void**>(lua_touserdata(L, -1)) = nullptr;
    lua_pop(L, 1);
    // Dropping the pair lets a later object at this address start with a userdata of its own,
    // while old copies keep the nulled block.
    lua_pushlightuserdata(L, object);
    lua_pushnil(L);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

} // namespace korvalin
