// The LevelResource and DynamicData script tables: scripts read a loaded "level" resource by
// name without placing it (its object sets, its unit records' indices and poses, its level data
// and each record's unit data), keep read-only copies of that data as DynamicData values, and
// make free-standing navigation meshes over its navigation data.
//
// A DynamicData is a full userdata holding one ScriptDataStore made from the allocator given at
// registration (the script allocator); its __gc frees the store. LevelResource.get_data and
// get_unit_data read through a store in the thread's temporary memory, gone before they return.
// Unit data starts as a copy of the record's unit resource's own script data (none when that
// resource is not loaded), with the record's entries stored over it. A navigation mesh made here
// comes from the same allocator, reaches Lua as its handle and lives until
// LevelResource.destroy_navigation_mesh; it reads the level resource's block in place, so the
// script destroys it before the resource is unloaded.
//
// Registered during the script game's boot, on the main thread; the functions run on the main
// thread inside Lua calls. Arguments are checked before they are read: a level name must name a
// "level" resource that is loaded, an index a unit record of it (0-based), names must be strings
// and a DynamicData argument one this table made and has not freed, a navigation mesh to destroy
// a live one this table made (never a level's own nor a world's merged one). Anything else
// raises a Lua error that names the function, as does a copy without memory.
#pragma once

namespace korvalin {

class Allocator;
class Application;
class LuaEnvironment;

void register_level_resource_script_api(LuaEnvironment& environment, Application& application,
                                        Allocator& script_allocator);

} // namespace korvalin
