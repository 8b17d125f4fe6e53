// The flow nodes that call into Lua: a named function with typed arguments (16), a function with
// named inputs and outputs (17, the script node) and a piece of Lua text (18). They run in the
// Lua environment of their owner's world (flow_environment) and keep compiled functions in the
// owner's LuaReferenceTable; without either they do nothing. The mod switches
// (flow_node_table.h) can turn 16 and 18 off and limit the tables all three may reach.
//
// Main thread only. Lua errors go to the environment's error callback; a script node whose
// function cannot be found or made says so under "Lua" and stays off until the "lua" resources
// change.
#pragma once

#include "foundation/types.h"

#include <lua.hpp>

namespace korvalin {

struct FlowInstance;

void run_lua_call_node(FlowInstance& context, const u8* node_data, u32 target);
void run_script_node(FlowInstance& context, const u8* node_data, u32 target);
void run_lua_code_node(FlowInstance& context, const u8* node_data, u32 target);

// Stores the Lua value at index into the instance data's variable of that type at offset, as
// LuaStack::get_typed_value reads it, except that a string is cut to the room the variable has
// and always ends with a NUL.
void store_flow_value_from_lua(const FlowInstance& context, lua_State* L, i32 index, u32 type,
                               u32 offset);

// A script node has at most this many output events.
constexpr u32 flow_script_node_max_events = 256;

} // namespace korvalin
