// The table-registration functions of LuaEnvironment. Engine-side stores are raw, so a script
// that gave the globals a metatable (a strict mode) cannot turn registration into a Lua error
// outside any protected call.
#include "script/lua_environment.h"

namespace korvalin {

namespace {

// The wrapped function is called directly from C, so it sees this closure's arguments and returns
// its results unchanged. It can't use upvalues of its own: index 1 would give it the message.
int lua_deprecated_function_stub(lua_State* L) {
    // Upvalue 1 is the deprecation message, kept for whoever inspects the closure.
    lua_CFunction function = lua_tocfunction(L, lua_upvalueindex(2));
    return function(L);
}

// lua_error raises the message as it stands, with no script position added.
int lua_removed_function_stub(lua_State* L) {
    lua_pushvalue(L, lua_upvalueindex(1));
    return lua_error(L);
}

} // namespace

// Leaves the table on top of the stack for the caller. The registry decides whether it exists, so
// after a script overwrites the global, registrations still reach the original table and the
// global stays as the script left it.
void LuaEnvironment::get_or_create_table(const char* name) {
    // A script may have put something else under the name in the registry: only a table is one.
    lua_pushstring(L_, name);
    lua_rawget(L_, LUA_REGISTRYINDEX);
    if (lua_istable(L_, -1))
        return;
    lua_pop(L_, 1);

    // With __index set to itself, the table can serve as the metatable of userdata, whose lookups
    // then find its functions. lua_setfield can run no metamethod on a table this new.
    lua_newtable(L_);
    lua_pushvalue(L_, -1);
    lua_setfield(L_, -2, "__index");
    lua_pushstring(L_, name);
    lua_setfield(L_, -2, "_name");
    lua_pushstring(L_, name);
    lua_pushvalue(L_, -2);
    lua_rawset(L_, LUA_GLOBALSINDEX);
    lua_pushstring(L_, name);
    lua_pushvalue(L_, -2);
    lua_rawset(L_, LUA_REGISTRYINDEX);

    // The global Korvalin also lists the table, and is created again if missing or not a table.
    // Popping it leaves the named table on top.
    lua_pushstring(L_, "Korvalin");
    lua_rawget(L_, LUA_GLOBALSINDEX);
    if (!lua_istable(L_, -1)) {
        lua_pop(L_, 1);
        lua_newtable(L_);
        lua_pushstring(L_, "Korvalin");
        lua_pushvalue(L_, -2);
        lua_rawset(L_, LUA_GLOBALSINDEX);
    }
    lua_pushstring(L_, name);
    lua_pushvalue(L_, -3);
    lua_rawset(L_, -3);
    lua_pop(L_, 1);
}

void LuaEnvironment::register_table(const char* name) {
    get_or_create_table(name);
    lua_pop(L_, 1);
}

// Expects table, key and value on top, in that order; the store takes the last two and the pop
// takes the table, so a registration leaves the stack balanced.
void LuaEnvironment::store_registration() {
    lua_rawset(L_, -3);
    lua_pop(L_, 1);
}

void LuaEnvironment::register_function(const char* table, const char* name, lua_CFunction function,
                                       void* upvalue) {
    get_or_create_table(table);
    lua_pushstring(L_, name);
    if (upvalue) {
        lua_pushlightuserdata(L_, upvalue);
        lua_pushcclosure(L_, function, 1);
    } else {
        lua_pushcfunction(L_, function);
    }
    store_registration();
}

void LuaEnvironment::register_function_plain(const char* table, const char* name,
                                             lua_CFunction function) {
    register_function(table, name, function, nullptr);
}

void LuaEnvironment::register_deprecated_function(const char* table, const char* name,
                                                  lua_CFunction function, const char* message) {
    get_or_create_table(table);
    lua_pushstring(L_, name);
    // This push order gives the stub its upvalues: message 1, function 2.
    lua_pushstring(L_, message);
    lua_pushcfunction(L_, function);
    lua_pushcclosure(L_, lua_deprecated_function_stub, 2);
    store_registration();
}

void LuaEnvironment::register_removed_function(const char* table, const char* name,
                                               const char* message) {
    get_or_create_table(table);
    lua_pushstring(L_, name);
    lua_pushstring(L_, message);
    lua_pushcclosure(L_, lua_removed_function_stub, 1);
    store_registration();
}

void LuaEnvironment::register_metatable_function(const char* table, const char* name,
                                                 lua_CFunction function) {
    get_or_create_table(table);
    // lua_getmetatable pushes nothing when there is none. Setting the new one consumes a copy, so
    // both paths arrive with the table and its metatable on top.
    if (!lua_getmetatable(L_, -1)) {
        lua_newtable(L_);
        lua_pushvalue(L_, -1);
        lua_setmetatable(L_, -3);
    }
    lua_pushstring(L_, name);
    lua_pushcfunction(L_, function);
    lua_rawset(L_, -3);
    lua_pop(L_, 2);
}

void LuaEnvironment::register_number_constant(const char* table, const char* name, f64 value) {
    get_or_create_table(table);
    lua_pushstring(L_, name);
    lua_pushnumber(L_, value);
    store_registration();
}

void LuaEnvironment::register_string_constant(const char* table, const char* name,
                                              const char* value) {
    get_or_create_table(table);
    lua_pushstring(L_, name);
    lua_pushstring(L_, value);
    store_registration();
}

void LuaEnvironment::register_global_function(const char* name, lua_CFunction function) {
    lua_pushstring(L_, name);
    lua_pushcfunction(L_, function);
    lua_rawset(L_, LUA_GLOBALSINDEX);
}

// Lua keeps one metatable for all light userdata, so setting it through a null pointer changes it
// for every one. A nil global clears it; any other non-table leaves it alone.
void LuaEnvironment::set_light_userdata_metatable(const char* name) {
    lua_pushlightuserdata(L_, nullptr);
    lua_pushstring(L_, name);
    lua_rawget(L_, LUA_GLOBALSINDEX);
    if (lua_istable(L_, -1) || lua_isnil(L_, -1))
        lua_setmetatable(L_, -2);
    else
        lua_pop(L_, 1);
    lua_pop(L_, 1);
}

// Reads the global, so it gives whatever scripts left there, nil included, and leaves that value
// on the stack.
LuaStack LuaEnvironment::push_registered_table(const char* name) {
    lua_pushstring(L_, name);
    lua_rawget(L_, LUA_GLOBALSINDEX);
    return LuaStack(L_, lua_gettop(L_) - 1);
}

void LuaEnvironment::release_reference(i32 reference) {
    luaL_unref(L_, LUA_REGISTRYINDEX, reference);
}

} // namespace korvalin
