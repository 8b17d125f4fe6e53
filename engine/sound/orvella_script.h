// The Orvella and OrvellaWorld script tables: what the game's Lua code calls on the sound system
// as a whole (Orvella: buses, master and banks, environments, speakers) and on one world's sound
// (OrvellaWorld: events, listeners, environments, parameters, ambient scape sources). Names are
// hashed with IdHash32 (resources with IdHash64).
//
// Orvella reaches the current sound system through the host the registrar is handed: the
// application's, which outlives the environment. Every call asks the host again, since loading a
// master replaces the system. Without a system the setters do nothing and the queries give nil.
//
// An OrvellaWorld reaches scripts as the world's paired userdata (World.orvella_world), which
// every OrvellaWorld function takes as argument 1; a userdata whose world is gone raises a Lua
// error naming the function. A muted world answers as OrvellaWorld does (no event, no source).
//
// OrvellaWorld.trigger_event (w, event name, [source]) -> playing-event id, source: the source is
// the world's global one when none is given, a unit (with an optional node index after it, root
// by default), a Matrix4x4, a Vector3 (with an optional Quaternion after it), or a source index
// as it stands; anything else, a unit that is gone or a node its graph lacks gives -1. An event
// the project lacks is logged ("Orvella event not found: '%s'") and gives -1, -1.
//
// OrvellaWorld.add_sound_scape_source (w, event name, pose, [rotation], settings) -> source index
// adds an ambient source to the world's scape: the pose is a Matrix4x4, or a Vector3 with an
// optional Quaternion after it; the settings table's "radius" is a sphere's radius or (a Vector3)
// a box's half extents, and "range", "positioning", "min_distance", "max_distance", "min_wait"
// and "max_wait" default to 10, CLOSEST_TO_LISTENER, 0, 10, 0 and 0 (a maximum below its minimum
// is raised to it). A muted world has no scape: nothing is added and nothing returned.
//
// Registered once per environment by the master registrar on the main thread, where every call
// runs. A wrong argument (a name that is not a string, a number that is not one, a pose that is
// no math value) raises a Lua error naming the function; an index out of range does nothing.
#pragma once

#include "foundation/text/id_hash.h"

struct lua_State;

namespace korvalin {

class LuaEnvironment;
class OrvellaWorld;
class ResourceManager;
class SoundSystem;

// What the Orvella table uses of the application; the sound library sits below it.
class OrvellaScriptHost {
public:
    virtual ~OrvellaScriptHost() = default;
    // The current sound system; null when there is none.
    virtual SoundSystem* sound_system() = 0;
    // The manager the "orvella_bank" resources are loaded into.
    virtual ResourceManager* resource_manager() = 0;
    // Deletes the sound system and builds a new one from the "orvella_master" of that name.
    virtual void load_sound_master(IdHash64 name) = 0;
};

// The source the script arguments from index on name, as OrvellaWorld.trigger_event reads its
// third argument on, for other tables that start events (the video player's); nothing is
// consumed. 0xffffffff when they name none.
u32 read_sound_source(lua_State* L, OrvellaWorld& world, i32 index);

// application may be null: the Orvella table then behaves as without a sound system.
void register_orvella_script_api(LuaEnvironment& environment, OrvellaScriptHost* application);

} // namespace korvalin
