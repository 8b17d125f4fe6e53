#include "script/script_loading.h"

#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "resource/resource_manager.h"
#include "script/lua_environment.h"

#include <cstring>

namespace korvalin {

namespace {

// Opens the load guard for one phase and closes it again (both forbidden) when the phase ends. It
// does not put back what it found: after a nested require the rest of the outer module's main
// chunk may compile nothing until the next require, so no phase outlives the load it was for.
class LoadPhase {
public:
    LoadPhase(LuaEnvironment& environment, bool forbid_source, bool forbid_bytecode)
        : environment_(environment) {
        environment_.set_load_flags(forbid_source, forbid_bytecode);
    }
    ~LoadPhase() { environment_.set_load_flags(true, true); }
    LoadPhase(const LoadPhase&) = delete;
    LoadPhase& operator=(const LoadPhase&) = delete;

private:
    LuaEnvironment& environment_;
};

// Pushes t[key] of the table at index (an absolute index); a missing value, or one that is not
// a table, is replaced by a new table stored there.
void push_table_field(lua_State* L, i32 index, const char* key) {
    lua_pushstring(L, key);
    lua_rawget(L, index);
    if (lua_istable(L, -1))
        return;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushstring(L, key);
    lua_pushvalue(L, -2);
    lua_rawset(L, index);
}

} // namespace

const char* lua_resource_chunk(const void* resource, u64 stored, u32& size) {
    size = 0;
    if (stored < 8)
        return nullptr;
    u32 claimed;
    std::memcpy(&claimed, resource, sizeof claimed);
    if (claimed > stored - 8)
        return nullptr;
    size = claimed;
    return static_cast<const char*>(resource) + 8;
}

void LuaEnvironment::set_load_flags(bool forbid_source, bool forbid_bytecode) {
    forbid_source_ = forbid_source;
    forbid_bytecode_ = forbid_bytecode;
}

i32 LuaEnvironment::load_chunk(lua_State* L, const char* data, u64 size, const char* chunk_name) {
    bool bytecode = size > 0 && data[0] == LUA_SIGNATURE[0];
    if (bytecode ? forbid_bytecode_ : forbid_source_) {
        lua_pushstring(L, bytecode ? "Loading Lua bytecode is not allowed here"
                                   : "Loading Lua source text is not allowed here");
        return LUA_ERRSYNTAX;
    }
    // The mode makes the library refuse a chunk of the other kind hidden behind a header.
    return luaL_loadbufferx(L, data, size_t(size), chunk_name, bytecode ? "b" : "t");
}

LuaStack LuaEnvironment::run_resource(lua_State* L, const char* name) {
    i32 base = lua_gettop(L);
    u64 type = IdHash64("lua").id;
    void* resource = resources_ ? resources_->get(type, IdHash64(name).id) : nullptr;
    if (!resource_present(resource)) {
        lua_pushfstring(L, "Resource not found: %s.lua", name);
        return LuaStack(L, base, true);
    }
    u64 stored = resources_->type_record(type)->allocator->allocated_size(resource);
    u32 size = 0;
    const char* chunk = lua_resource_chunk(resource, stored, size);
    if (!chunk) {
        lua_pushfstring(L, "Resource damaged: %s.lua claims a chunk larger than its data", name);
        return LuaStack(L, base, true);
    }
    lua_pushfstring(L, "@%s.lua", name);
    i32 status = load_chunk(L, chunk, size, lua_tostring(L, -1));
    lua_remove(L, base + 1);
    if (status != 0)
        return LuaStack(L, base, true);
    return pcall(L, true, 0, LUA_MULTRET);
}

LuaStack LuaEnvironment::require(lua_State* L, const char* name, bool quiet) {
    i32 base = lua_gettop(L);
    push_table_field(L, LUA_GLOBALSINDEX, "package");
    i32 package = base + 1;
    push_table_field(L, package, "loaded");
    i32 loaded = base + 2;
    lua_pushstring(L, name);
    lua_rawget(L, loaded);
    if (!lua_isnil(L, -1)) {
        lua_replace(L, package);
        lua_settop(L, package);
        return LuaStack(L, base);
    }
    lua_pop(L, 1);
    // A module that requires itself while it loads gets true.
    lua_pushstring(L, name);
    lua_pushboolean(L, 1);
    lua_rawset(L, loaded);

    LuaStack run;
    {
        LoadPhase phase(*this, true, false);
        run = run_resource(L, name);
    }
    if (run.error) {
        // Forget the module, so a later require tries again.
        lua_pushstring(L, name);
        lua_pushnil(L);
        lua_rawset(L, loaded);
        lua_replace(L, package);
        lua_settop(L, package);
        LuaStack failed(L, base, true);
        if (!quiet)
            report_error(failed);
        return failed;
    }

    if (lua_gettop(L) == run.base)
        lua_pushnil(L);
    i32 value = run.base + 1;
    if (lua_toboolean(L, value)) {
        lua_pushstring(L, name);
        lua_pushvalue(L, value);
        lua_rawset(L, loaded);
    }
    push_table_field(L, package, "load_order");
    lua_pushstring(L, name);
    lua_rawseti(L, -2, i32(lua_objlen(L, -2)) + 1);
    lua_pop(L, 1);

    lua_pushvalue(L, value);
    lua_replace(L, package);
    lua_settop(L, package);
    return LuaStack(L, base);
}

LuaStack LuaEnvironment::load_string(const char* source, bool quiet) {
    i32 base = lua_gettop(L_);
    i32 status;
    {
        LoadPhase phase(*this, false, false);
        status = load_chunk(L_, source, std::strlen(source), source);
    }
    LuaStack result(L_, base, status != 0);
    if (result.error && !quiet)
        report_error(result);
    return result;
}

int lua_require(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    if (LuaEnvironment::from_state(L)->require(L, name, true).error)
        return lua_error(L);
    return 1;
}

int lua_dofile(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    LuaStack results = LuaEnvironment::from_state(L)->run_resource(L, name);
    if (results.error)
        return lua_error(L);
    return results.count();
}

int lua_loadstring(lua_State* L) {
    size_t length;
    const char* text = luaL_checklstring(L, 1, &length);
    const char* chunk_name = luaL_optstring(L, 2, text);
    if (LuaEnvironment::from_state(L)->load_chunk(L, text, length, chunk_name) == 0)
        return 1;
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
}

int lua_print(lua_State* L) {
    static const char* const prefixes[] = {"", "[command] ", "[error] ", "[warning] "};
    lua_Integer level = lua_tointeger(L, lua_upvalueindex(1));
    i32 count = lua_gettop(L);
    // The line is built on the Lua stack, so an error raised by tostring leaves nothing behind.
    luaL_checkstack(L, 2 * count + 2, "too many arguments to print");
    lua_pushstring(L, "tostring");
    lua_rawget(L, LUA_GLOBALSINDEX);
    i32 tostring = count + 1;
    for (i32 i = 1; i <= count; ++i) {
        if (i > 1)
            lua_pushliteral(L, "\t");
        lua_pushvalue(L, tostring);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        if (!lua_isstring(L, -1)) {
            lua_pushliteral(L, "'tostring' must return a string to 'print'");
            return lua_error(L);
        }
    }
    lua_concat(L, lua_gettop(L) - tostring);
    log_info("Lua", "%s%s", prefixes[level >= 0 && level <= 3 ? level : 0], lua_tostring(L, -1));
    return 0;
}

} // namespace korvalin
