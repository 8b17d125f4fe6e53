// LuaReferenceTable: the Lua values that a unit or a level keeps alive for its flow, in one Lua
// table referenced from the registry, created with the first value kept; beside them, what the
// flow runtime needs to know of the owner's world and level.
//
// Owned by the unit or level; main thread only. The functions take the state of the owner
// world's environment from the caller. Nothing here fails short of Lua running out of memory.
#pragma once

#include "foundation/types.h"

#include <lua.hpp>

namespace korvalin {

class FlowWorldAccess;

struct LuaReferenceTable {
    static constexpr i32 none = -2;

    // The owner's world, whose script environment is used; null outside any world.
    const FlowWorldAccess* world = nullptr;
    // The owner word of a level's own, or of the level a unit belongs to; 0 for none.
    u64 level = 0;
    i32 reference = none; // registry reference of the table of kept values

    // Keeps the value on top of the stack (and pops it); returns its reference in the table.
    i32 add(lua_State* L);
    void push(lua_State* L, i32 value_reference) const;
    void remove(lua_State* L, i32 value_reference);
    // Lets go of every kept value; the owner calls it when it is destroyed. Safe to repeat.
    void release_all(lua_State* L);
};

} // namespace korvalin
