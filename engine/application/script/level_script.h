// The Level script table: scripts drive a placed level through it: its flow (events and
// variables), its script data, its splines, its nested levels, the units it spawned (by 0-based
// slot), its named volumes and its navigation mesh. A level reaches Lua as its handle
// (script_handle.h), as World.load_level and Level.nested_levels give it; vectors come back as
// temporaries, in world space except the spline points, which are in the level's space.
//
// Registered by the master registrar during the boot, after World, on the main thread; the
// functions run on the main thread inside Lua calls. Arguments are checked before they are read:
// the level must be a live level (a nested one included), so the handle of a level destroyed, or
// waiting to be, is refused, never read; names must be strings, indices and seeds numbers, a unit
// a unit that still exists and a point a Vector3 temporary or box. Anything else raises a Lua error
// that names the function. What the level does not have reads as empty: an absent flow variable,
// unit or slot gives nothing, an absent spline an empty array, and a volume name without volumes
// nil from the point and centre functions.
#pragma once

namespace korvalin {

class Application;
class LuaEnvironment;

void register_level_script_api(LuaEnvironment& environment, Application& application);

} // namespace korvalin
