// Compiled configuration values (the settings blob and resource data) pushed into Lua, for the
// script functions that hand settings to scripts.
//
// Main thread only, like the state. Nothing is reported: the blob is the engine's own and is
// trusted.
#pragma once

#include "foundation/config/binary_config.h"
#include "script/lua_stack.h"

namespace korvalin {

// Pushes one Lua value: nil, a boolean, a number (an integer through a 32-bit float, as the
// compiled data keeps its numbers), a string, a table of the elements at 1 to n, or a table of the
// members by key. A value of unknown kind pushes nothing.
void push_compiled_config_value(lua_State* L, const BinaryConfigValue& value);

} // namespace korvalin
