// The OrvellaWorld script table: what the game's Lua code calls on a world's sound. An
// OrvellaWorld reaches scripts as the world's paired userdata (World.orvella_world), which every
// function takes as argument 1; a userdata whose world is gone raises a Lua error naming the
// function. Names are hashed with IdHash32.
//
// OrvellaWorld.trigger_event (w, event name, [source]) -> playing-event id, source: the source is
// the world's global one when none is given, a unit (with an optional node index after it, root
// by default), a Matrix4x4, a Vector3 (with an optional Quaternion after it), or a source index
// as it stands; anything else, a unit that is gone or a node its graph lacks gives -1. An event
// the project lacks is logged ("Orvella event not found: '%s'") and gives -1, -1.
//
// Registered once per environment by the master registrar on the main thread, where every call
// runs; the Orvella table exists and holds no functions yet. Nothing fails.
#pragma once

namespace korvalin {

class Application;
class LuaEnvironment;

void register_orvella_script_api(LuaEnvironment& environment, Application* application);

} // namespace korvalin
