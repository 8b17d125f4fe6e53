// The Unit script table: scripts read and set a unit's nodes and poses, teleport it, reach its
// components and physics, animate it, change its visibility, fire its flow, project decals on it
// and query its meshes. Units reach Lua as their UnitReference light userdata; vectors,
// quaternions and matrices come back as script temporaries.
//
// Registered by the master registrar during the boot, after Level, on the main thread; the
// functions run on the main thread inside Lua calls. Every argument is checked before it is read:
// a unit that no longer resolves (only Unit.alive accepts one, answering false), a node, component,
// joint, mover-template, variable, constraint-target, layer or LOD index that is -1, absent or out
// of range, a name that is not a string, a vector, quaternion or matrix that is neither a
// temporary nor a box, and an animation call on a unit without the blender or state machine it
// needs all raise a Lua error naming the function, and nothing changes.
#pragma once

namespace korvalin {

class LuaEnvironment;
class WorldScriptHost;

// host is the one the World table was registered with; it outlives the Lua state.
void register_unit_script_api(LuaEnvironment& environment, const WorldScriptHost& host);

} // namespace korvalin
