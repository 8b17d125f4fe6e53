// The Broadphase script table: scripts make grids of unit spheres (Broadphase(size, count)), add,
// move, mask and remove entries by id, and query the units near a point, filtered by mask and
// sorted by distance on request. Constants NONE, INCLUSIVE and EXCLUSIVE name the query modes.
//
// A broadphase is a full userdata holding the Broadphase pointer, with the table as metatable;
// it is made from the allocator given here and freed by __gc. Entries keep unit references:
// query and all report only units still alive.
//
// Registered by register_ai_script_api on the main thread; the functions run on the main thread
// inside Lua calls. Arguments are checked before they are read: the broadphase must be one this
// table made and has not collected, a size a number above 0, an id a live entry's (so no id is
// handed out twice), a unit a unit value, a position a Vector3; anything else raises a Lua error
// naming the function. Query modes other than NONE, INCLUSIVE and EXCLUSIVE find nothing.
#pragma once

namespace korvalin {

class Allocator;
class LuaEnvironment;

void register_broadphase_script_api(LuaEnvironment& environment, Allocator& allocator);

} // namespace korvalin
