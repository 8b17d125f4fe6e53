// The World script table: the script's handle on a world. Scripts update worlds and read their
// clocks; spawn, list, link and destroy units; load and destroy levels; make line objects,
// shading environments, guis and video players; start, move, link and stop particle effects;
// play, place and link sounds; keep data on the world; and reach its physics world, sound world,
// storyteller, scatter system and vector fields.
//
// A world reaches Lua as the one full userdata of its World (script/script_objects.h), with this
// table as its metatable; its physics world, sound world, storyteller, scatter system and video
// players as userdata of their own tables' kinds. A world's userdata, and those of its members,
// are trusted only while the host still lists that world: a released world's read as none.
//
// The program that runs the worlds hands in what the table reads of it through a WorldScriptHost,
// which must outlive the Lua state's use of the table (or the next registration).
//
// Registered once at boot on the main thread; the functions run on the main thread inside Lua
// calls. Arguments are checked before they are read: a world must be a live world, a unit a live
// unit of that world, a level, line object, shading environment, gui or video player one that
// world holds, a name a string, a node index a node of its unit, a number a number and a pose a
// math temporary of its kind; anything else raises a Lua error naming the function, and nothing
// changes. A unit, level or shading environment that cannot be had gives nil, and the World logs
// why.
//
// The calls that run script callbacks (updates, spawns, level loads and destroys) are
// WorldScriptCalls: an error or a yield in a callback (animation, raycast, overlap, flow, spawn
// events) does not stop the engine's work; once it is done the first such error is raised in the
// calling script, where its pcall sees it. A unit or level destroyed, or the world released, by a
// script while such a call on the world is under way goes when the outermost one ends, and reads
// as dead to scripts at once.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/types.h"
#include "script/callback_errors.h"

#include <lua.hpp>

namespace korvalin {

class LuaEnvironment;
class World;

// Script table names of the world's objects handed to Lua as full userdata.
namespace script_object_kind {
inline constexpr const char* world = "World";
inline constexpr const char* storyteller = "Storyteller";
inline constexpr const char* physics_world = "PhysicsWorld";
inline constexpr const char* orvella_world = "OrvellaWorld";
inline constexpr const char* scatter_system = "ScatterSystem";
inline constexpr const char* video_player = "VideoPlayer";
} // namespace script_object_kind

// What the World table reads of the program that runs the worlds. Main thread only.
class WorldScriptHost {
public:
    // Every live world; a world's userdata is trusted only while it is listed here.
    virtual const Array<World*>& worlds() const = 0;
    // The step a world takes when a script gives none, and the measured frame time.
    virtual f32 game_dt() const = 0;
    virtual f32 frame_time() const = 0;
    // Of swap chain 0's back buffer; zero when unknown.
    virtual void back_buffer_size(u32& width, u32& height) const = 0;
    // The render configuration's "default_shading_environment"; null when it has none.
    virtual const char* default_shading_environment() const = 0;
    // Releases a world whose release a script asked for while a call on it was under way, now
    // that the last such call has ended.
    virtual void release_world(World& world) const = 0;

protected:
    ~WorldScriptHost() = default;
};

// A script's call into a world, opened once its arguments are read and finished last (see
// above). The World table's own calls are such; so are other tables' calls that run a world's
// flow or spawns. Main thread only.
class WorldScriptCall {
public:
    WorldScriptCall(lua_State* L, World& world);
    // Ends a call that stops on a Lua error of its own: what waits is left to the next call.
    ~WorldScriptCall();
    WorldScriptCall(const WorldScriptCall&) = delete;
    WorldScriptCall& operator=(const WorldScriptCall&) = delete;

    // Ends the call: when it is the outermost on the world, destroys what waits and has the host
    // release the world if that was asked for (world is gone then); then raises the first error
    // a callback raised, if any. Nothing may touch the world or its records after this.
    void finish(const WorldScriptHost& host);

private:
    CallbackErrors errors_;
    World& world_;
    bool open_ = true;
};

void register_world_script_api(LuaEnvironment& environment, const WorldScriptHost& host);
// The world is going: its userdata and those of its members (storyteller, physics world, sound
// world, scatter system, video players) hold null from now on, wherever a script keeps them.
void clear_world_script_objects(lua_State* L, World& world);

} // namespace korvalin
