// How scripts load code and print: the header of a "lua" resource, and the globals require,
// dofile, loadstring and the four printing functions. The functions are installed by LuaEnvironment
// and run on the main thread inside Lua calls; failures are raised as Lua errors.
#pragma once

#include "foundation/types.h"

#include <lua.hpp>

namespace korvalin {

// A "lua" resource of stored bytes: u32 chunk size, u32 unused, the chunk. The chunk and its size,
// or null when the resource is too short for the header or the size claims more than it holds:
// the bytes are read raw from the data, so a damaged size must not send the compiler past them.
const char* lua_resource_chunk(const void* resource, u64 stored, u32& size);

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
