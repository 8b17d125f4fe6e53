/*
 * Bridges Lua calls to the save system's operations. The two request functions check their
 * arguments, start a job and wrap its id in a userdata token, which is entered in a weak-keyed
 * set. The polling and closing functions accept a value only if that set holds it, then copy the
 * id back out and look the operation up. The operation stays with the save system, so a token
 * carries nothing but the id.
 */
#include "script/save_system_script.h"

#include "script/lua_environment.h"
#include "script/lua_value_serialization.h"
#include "script/save_system.h"
#include "script/script_objects.h"

#include <cstring>

namespace korvalin {

namespace {

constexpr char unsupported_version[] = "KORVALIN_UNSUPPORTED_VERSION";

// luaL_error does not return, so the dereference below it is never reached with a null pointer.
SaveSystem& system_for(lua_State* L, const char* function) {
    SaveSystem* system = save_system();
    if (!system)
        luaL_error(L, "SaveSystem.%s: the save system is gone", function);
    return *system;
}

// The name with its length: the save system refuses one with a NUL inside, which would
// otherwise name a shorter slot.
const char* name_argument(lua_State* L, const char* function, u32& length) {
    // The type test comes first because lua_tolstring also accepts a number and turns the stack
    // slot into a string in place. The pointer returned belongs to Lua and stays valid while the
    // string is at index 1.
    if (lua_type(L, 1) != LUA_TSTRING)
        luaL_error(L, "SaveSystem.%s: argument 1 must be a save name, got %s", function,
                   luaL_typename(L, 1));
    size_t bytes;
    const char* name = lua_tolstring(L, 1, &bytes);
    // Longer than any valid name: the save system refuses it by its length alone.
    length = bytes > max_save_name_length ? max_save_name_length + 1 : u32(bytes);
    return name;
}

// The set of live tokens, a table with weak keys: a token is known by being in it, since tokens
// carry no metatable of their own to tell them by.
void push_token_set(lua_State* L) {
    push_weak_registry_table(L, "korvalin.save_tokens", "k");
}

// Leaves only the token on the stack. The set is pushed above it, so -2 is the token for
// lua_pushvalue, and -3 is the set once key and value are up. The id is copied as raw bytes.
int push_token(lua_State* L, u32 id) {
    std::memcpy(lua_newuserdata(L, sizeof id), &id, sizeof id);
    push_token_set(L);
    lua_pushvalue(L, -2);
    lua_pushboolean(L, 1);
    lua_rawset(L, -3);
    lua_pop(L, 1);
    // No table of that name is registered: tokens get no metatable and no methods.
    lua_pushliteral(L, "SaveToken");
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_istable(L, -1))
        lua_setmetatable(L, -2);
    else
        lua_pop(L, 1);
    return 1;
}

// Membership in the set is tested before the bytes are read: any library can make a full userdata,
// and without the test its first four bytes would pass for an id.
u32 token_argument(lua_State* L, const char* function) {
    bool known = false;
    if (lua_type(L, 1) == LUA_TUSERDATA) {
        push_token_set(L);
        lua_pushvalue(L, 1);
        lua_rawget(L, -2);
        known = lua_toboolean(L, -1);
        lua_pop(L, 2);
    }
    if (!known)
        luaL_error(L, "SaveSystem.%s: argument 1 must be a SaveToken, got %s", function,
                   luaL_typename(L, 1));
    u32 id;
    std::memcpy(&id, lua_touserdata(L, 1), sizeof id);
    return id;
}

// Can give false once the system has been destroyed while the script environment still runs.
int exists(lua_State* L) {
    lua_pushboolean(L, save_system() != nullptr);
    return 1;
}

int auto_save(lua_State* L) {
    SaveSystem& system = system_for(L, "auto_save");
    u32 length;
    const char* name = name_argument(L, "auto_save", length);
    // Makes the stack exactly two deep: a missing value becomes nil, extra arguments go, and the
    // value to serialize is on top.
    lua_settop(L, 2);
    if (!LuaValueWriter::writable(L, 2))
        return luaL_error(L, "SaveSystem.auto_save: argument 2 has no saved form, got %s",
                          luaL_typename(L, 2));
    u32 size = 0;
    // Allocated from the system's own allocator because auto_save takes the block over and frees
    // it there; it must not be touched after that call.
    void* record = serialize_lua_value_record(L, system.allocator(), size);
    if (!record)
        return luaL_error(L, "SaveSystem.auto_save: out of memory");
    return push_token(L, system.auto_save(name, length, record, size));
}

int auto_load(lua_State* L) {
    SaveSystem& system = system_for(L, "auto_load");
    u32 length;
    const char* name = name_argument(L, "auto_load", length);
    return push_token(L, system.auto_load(name, length));
}

void set_field(lua_State* L, const char* key) {
    lua_setfield(L, -2, key);
}

// Expects the result table on top and sets one field in it, data or error. The checks run in
// order: the header must fit before it is copied, and only then can the subtraction of its size
// not wrap below zero. A nonzero reserved field counts as an unsupported version.
void push_loaded_value(lua_State* L, const SaveLoadOperation& operation) {
    SerializedValueRecord header;
    if (operation.size < sizeof header) {
        lua_pushstring(L, savedata_error::broken);
        set_field(L, "error");
        return;
    }
    std::memcpy(&header, operation.data, sizeof header);
    if (header.version > SerializedValueRecord::current_version || header.reserved != 0) {
        lua_pushstring(L, unsupported_version);
        set_field(L, "error");
        return;
    }
    if (header.size > operation.size - sizeof header) {
        lua_pushstring(L, savedata_error::broken);
        set_field(L, "error");
        return;
    }
    deserialize_lua_value_record(L, operation.data, operation.size);
    set_field(L, "data");
}

// Gives nil once the operation is closed or the system is gone, but a bad token raises an error
// even then, since it is checked first.
int progress(lua_State* L) {
    u32 id = token_argument(L, "progress");
    SaveSystem* system = save_system();
    AsyncOperation* operation = system ? system->find_operation(id) : nullptr;
    if (!operation) {
        lua_pushnil(L);
        return 1;
    }
    bool done;
    const char* error;
    f32 progress;
    // The kind tells which class the pointer may be cast to; the two share no base that holds
    // these fields.
    if (operation->kind == save_load_operation) {
        auto* load = static_cast<SaveLoadOperation*>(operation);
        done = load->done, error = load->error, progress = load->progress;
    } else {
        auto* write = static_cast<SaveWriteOperation*>(operation);
        done = write->done, error = write->error, progress = write->progress;
    }
    lua_createtable(L, 0, 4);
    lua_pushboolean(L, done);
    set_field(L, "done");
    if (error) {
        lua_pushstring(L, error);
        set_field(L, "error");
    }
    lua_pushnumber(L, progress);
    set_field(L, "progress");
    if (operation->kind == save_load_operation && done && !error)
        push_loaded_value(L, *static_cast<SaveLoadOperation*>(operation));
    return 1;
}

int close(lua_State* L) {
    u32 id = token_argument(L, "close");
    if (SaveSystem* system = save_system())
        system->close(id);
    return 0;
}

} // namespace

// The system is looked for once, here, so it must exist before the tables are registered. The
// functions look again on each call, as it may be destroyed while the environment lives.
void register_save_system_table(LuaEnvironment& environment) {
    if (!save_system())
        return;
    environment.register_function_plain("SaveSystem", "exists", exists);
    environment.register_function_plain("SaveSystem", "auto_save", auto_save);
    environment.register_function_plain("SaveSystem", "auto_load", auto_load);
    environment.register_function_plain("SaveSystem", "progress", progress);
    environment.register_function_plain("SaveSystem", "close", close);
}

} // namespace korvalin
