// The small general-purpose script tables: Script (temporaries, type names, call stacks, the
// collector's tuning, loading, serialization, preallocated tables), the engine's global tostring,
// Sjson, Localizer, Utf8, RefTracker, and Profiler and FlatProfiler, whose functions do nothing.
//
// Functions read their arguments by position. Where an argument names engine memory (a
// temporary, a box, a RefTracker or Localizer value) it is checked before it is read, and a wrong
// one raises a Lua error naming the function. Loading and localizing find their resources
// through the environment's resource manager; a resource that is not there gives nil.
//
// Registration runs once per environment on the main thread: register_game_script_extensions
// (game_script_extensions.h) adds Script.new_table, new_array and new_map and the Sjson functions
// first; register_misc_script_api adds the rest, in the order ResourcePackage and Mod
// (resource_package_script.h), Profiler, FlatProfiler, Script with its constants and tostring,
// Localizer, Utf8, RefTracker. Nothing fails.
#pragma once

#include "foundation/types.h"

#include <lua.hpp>

namespace korvalin {

class LuaEnvironment;

void register_misc_script_api(LuaEnvironment& environment);

// The parts, in their registration order.
void register_profiler_tables(LuaEnvironment& environment);
void register_script_table(LuaEnvironment& environment);
void register_localizer_table(LuaEnvironment& environment);
void register_utf8_table(LuaEnvironment& environment);
void register_ref_tracker_table(LuaEnvironment& environment);
// Script.new_table, Script.new_array and Script.new_map.
void register_script_preallocation_functions(LuaEnvironment& environment);
void register_sjson_table(LuaEnvironment& environment);

// The global tostring: numbers with 17 significant digits, engine values by their kind
// ("Vector3(1, 2, 3)", "[Unit (deleted)]"...), tables through a __tostring metamethod called in
// a protected call.
int lua_engine_tostring(lua_State* L);

// The live RefTracker instances of the process.
u32 ref_tracker_live_count();

// Actors are the physics library's, above this one: the library that owns them installs the
// reader of an actor's name (an IdHash32) for tostring. Without one an actor reads as any
// other engine object.
using ActorNameReader = u32 (*)(const void* actor);
void set_actor_name_reader(ActorNameReader reader);

} // namespace korvalin
