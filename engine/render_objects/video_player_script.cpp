/*
 * Exposes video players to Lua as a table of plain functions. Each call turns its first argument
 * into a live VideoPlayer or raises an error, checks its other arguments where their type matters,
 * and forwards to the player's virtual methods. The functions keep no state of their own: what a
 * call changes lives in the player.
 */
#include "render_objects/video_player_script.h"

#include "foundation/text/id_hash.h"
#include "render_objects/video_player.h"
#include "script/lua_environment.h"
#include "script/script_objects.h"
#include "sound/orvella_script.h"

#include <lua.hpp>

namespace korvalin {

namespace {

constexpr const char* video_player_kind = "VideoPlayer";
constexpr const char* orvella_world_kind = "OrvellaWorld";

// luaL_error does not return, so the dereference below is reached only with a player that was
// found.
VideoPlayer& player_argument(lua_State* L, const char* function) {
    void* player = script_object(L, 1, video_player_kind);
    if (!player)
        luaL_error(L, "VideoPlayer.%s: argument 1 must be a live VideoPlayer.", function);
    return *static_cast<VideoPlayer*>(player);
}

// Maps the "none" id 0xFFFFFFFF to -1 for scripts; other ids go out unchanged, so 7 is pushed as
// 7.
void push_id(lua_State* L, u32 value) {
    lua_pushnumber(L, value == 0xFFFFFFFFu ? -1.0 : lua_Number(value));
}

int trigger_orvella_event(lua_State* L) {
    constexpr const char* function = "trigger_orvella_event";
    VideoPlayer& player = player_argument(L, function);
    auto* world = static_cast<OrvellaWorld*>(script_object(L, 2, orvella_world_kind));
    if (!world)
        luaL_error(L, "VideoPlayer.%s: argument 2 must be an OrvellaWorld.", function);
    // Tests the exact type because lua_tostring would also accept a number and turn it into text.
    if (lua_type(L, 3) != LUA_TSTRING)
        luaL_error(L, "VideoPlayer.%s: argument 3 must be an event name.", function);
    u32 event = IdHash32(lua_tostring(L, 3)).id;
    // Reads the optional source arguments from position 4 on. The source is returned to the script
    // as well, even when the event did not play.
    u32 source = read_sound_source(L, *world, 4);
    push_id(L, player.trigger_sound_event(world, event, source));
    push_id(L, source);
    return 2;
}

int has_audio(lua_State* L) {
    lua_pushboolean(L, player_argument(L, "has_audio").has_audio());
    return 1;
}

int set_playback_speed(lua_State* L) {
    constexpr const char* function = "set_playback_speed";
    VideoPlayer& player = player_argument(L, function);
    // A numeric string such as "2" is refused too, since lua_type reports it as a string.
    if (lua_type(L, 2) != LUA_TNUMBER)
        luaL_error(L, "VideoPlayer.%s: argument 2 must be a number.", function);
    player.set_playback_speed(f32(lua_tonumber(L, 2)));
    return 0;
}

int set_loop(lua_State* L) {
    // Lua truth applies: nil, false or a missing argument turns looping off, and anything else, 0
    // included, turns it on.
    player_argument(L, "set_loop").set_loop(lua_toboolean(L, 2));
    return 0;
}

int number_of_frames(lua_State* L) {
    lua_pushnumber(L, player_argument(L, "number_of_frames").number_of_frames());
    return 1;
}

int current_frame(lua_State* L) {
    lua_pushnumber(L, player_argument(L, "current_frame").current_frame());
    return 1;
}

int times_looped(lua_State* L) {
    lua_pushnumber(L, player_argument(L, "times_looped").times_looped());
    return 1;
}

struct Registration {
    const char* name;
    lua_CFunction function;
};

// To add a script function, write it above and list it here; registration walks this table.
constexpr Registration video_player_functions[] = {
    {"trigger_orvella_event", trigger_orvella_event},
    {"has_audio", has_audio},
    {"set_playback_speed", set_playback_speed},
    {"set_loop", set_loop},
    {"number_of_frames", number_of_frames},
    {"current_frame", current_frame},
    {"times_looped", times_looped},
};

} // namespace

void register_video_player_script_api(LuaEnvironment& environment) {
    // The table is made first, as the functions are then added to it by name.
    environment.register_table(video_player_kind);
    for (const Registration& each : video_player_functions)
        environment.register_function_plain(video_player_kind, each.name, each.function);
}

} // namespace korvalin
