// The Lua functions through which scripts load code and print: the globals require, dofile,
// loadstring and the four printing functions. They are installed by LuaEnvironment and run on
// the main thread inside Lua calls; failures are raised as Lua errors.
#pragma once

#include <lua.hpp>

namespace korvalin {

// require(name): LuaEnvironment::require, quiet. The closure carries the environment as upvalue 1
// for whoever inspects it; the function itself finds its environment by the state.
int lua_require(lua_State* L);
// dofile(name): runs the "lua" resource name and returns all its results; upvalue 1 as above.
// It leaves the load guard alone: it compiles only while a require is running.
int lua_dofile(lua_State* L);
// loadstring(text [, chunk name]): the function, or nil and the message; obeys the load guard.
int lua_loadstring(lua_State* L);
// print, print_command, print_error and print_warning: upvalue 1 is the level 0, 1, 2 or 3.
// The arguments' tostring texts joined by tabs go to the log under "Lua".
int lua_print(lua_State* L);

} // namespace korvalin
