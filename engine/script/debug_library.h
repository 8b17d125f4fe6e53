// The debug library's two writing functions as the state offers them: they work as the library's
// own on Lua functions and Lua frames, and refuse C functions and C frames with a Lua error.
//
// The upvalues of a C function and the stack slots of a running C function are where the engine
// and the Lua library keep what they trust (an environment, a table being filled, the thread a
// wrapped coroutine runs); a script that changed them could make native code read a number as a
// table. Installed by LuaEnvironment; main thread only, inside Lua calls.
#pragma once

#include <lua.hpp>

namespace korvalin {

// debug.setupvalue(f, n, value): the upvalue's name, or nothing when f has no upvalue n.
int lua_debug_setupvalue(lua_State* L);
// debug.setlocal([thread,] level, n, value): the local's name, or nil when the frame has no
// local n.
int lua_debug_setlocal(lua_State* L);

} // namespace korvalin
