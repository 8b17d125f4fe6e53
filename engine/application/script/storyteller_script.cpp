/*
 * Lets Lua scripts start a level's stories and control them while they play. play_level_story
 * returns an id, and the other functions take the storyteller as argument 1 and that id as
 * argument 2. Arguments of the wrong type raise a Lua error naming the function, whereas a number
 * that cannot be an id is turned into one reserved value and still passed to the storyteller. The
 * functions keep no state of their own between calls.
 */
#include "application/script/storyteller_script.h"

#include "foundation/memory/memory_globals.h"
#include "script/lua_environment.h"
#include "script/script_handle.h"
#include "script/script_objects.h"
#include "world/level.h"
#include "world/storyteller.h"
#include "world/world.h"
#include "world/world_script.h"

namespace korvalin {

namespace {

constexpr const char* table = "Storyteller";

// luaL_error does not return, so the dereference at the end is reached only with a valid object.
// The other argument checks rely on the same rule.
Storyteller& storyteller_argument(lua_State* L, const char* function) {
    auto* storyteller =
        static_cast<Storyteller*>(script_object(L, 1, script_object_kind::storyteller));
    if (!storyteller)
        luaL_error(L, "Storyteller.%s: argument 1 must be a world's storyteller.", function);
    return *storyteller;
}

f64 number_argument(lua_State* L, i32 index, const char* function) {
    // Tests the type itself because lua_tonumber would also accept a string such as "5".
    if (lua_type(L, index) != LUA_TNUMBER)
        luaL_error(L, "Storyteller.%s: argument %d must be a number.", function, index);
    return lua_tonumber(L, index);
}

// Ids are u32; a number outside them names no story.
u32 id_argument(lua_State* L, const char* function) {
    f64 id = number_argument(L, 2, function);
    // 3.0 gives 3, while -1, 2.5 and NaN all give 0xFFFFFFFF. The range is tested first because
    // converting an f64 outside u32 is undefined; the round trip through u32 then rejects
    // fractions.
    return id >= 0 && id <= 0xFFFFFFFE && id == f64(u32(id)) ? u32(id) : 0xFFFFFFFFu;
}

// The level's story of that name plays; nil, changing nothing, when the level has none.
int storyteller_play_level_story(lua_State* L) {
    const char* function = "play_level_story";
    Storyteller& st = storyteller_argument(L, function);
    // A level the world loaded itself: a nested level's stories are its parent's to play.
    auto* level = static_cast<Level*>(script_handle_record(L, 2, Level::script_tag));
    // Comparing addresses ties the level to this very storyteller: a level from another world is
    // refused even if it has a story of that name.
    if (!level || level->parent || level->world->story() != &st)
        luaL_error(L, "Storyteller.%s: argument 2 must be a level of the storyteller's world.",
                   function);
    size_t length = 0;
    // The type test keeps numbers out, which lua_tolstring would otherwise convert to strings. The
    // name is hashed by its length, so a zero byte inside it counts as part of the name.
    const char* name = lua_type(L, 3) == LUA_TSTRING ? lua_tolstring(L, 3, &length) : nullptr;
    if (!name)
        luaL_error(L, "Storyteller.%s: argument 3 must be a name.", function);
    Array<Unit*> units(default_allocator());
    if (!units.resize(level->units.size()))
        luaL_error(L, "Storyteller.%s: out of memory.", function);
    // Each unit keeps its slot number as its position in the array, so an empty slot must not be
    // squeezed out.
    for (u32 i = 0; i < units.size(); ++i)
        units[i] = level->unit_by_index(i);
    // units is freed when this function returns, so the pointer stored here is good only during
    // the call below.
    StoryLevel story_level{level, level->resource, level->pose, units.size(), units.data()};
    u32 id = 0;
    if (!play_level_story(st, story_level, IdHash32::from_data(i32(length), name), id)) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushinteger(L, id);
    return 1;
}

int storyteller_time(lua_State* L) {
    Storyteller& st = storyteller_argument(L, "time");
    lua_pushnumber(L, st.time(id_argument(L, "time")));
    return 1;
}

int storyteller_set_time(lua_State* L) {
    Storyteller& st = storyteller_argument(L, "set_time");
    st.set_time(id_argument(L, "set_time"), f32(number_argument(L, 3, "set_time")));
    return 0;
}

int storyteller_set_speed(lua_State* L) {
    Storyteller& st = storyteller_argument(L, "set_speed");
    st.set_speed(id_argument(L, "set_speed"), f32(number_argument(L, 3, "set_speed")));
    return 0;
}

int storyteller_stop(lua_State* L) {
    Storyteller& st = storyteller_argument(L, "stop");
    st.stop(id_argument(L, "stop"));
    return 0;
}

int storyteller_is_playing(lua_State* L) {
    Storyteller& st = storyteller_argument(L, "is_playing");
    lua_pushboolean(L, st.is_playing(id_argument(L, "is_playing")));
    return 1;
}

int storyteller_set_loop_mode(lua_State* L) {
    Storyteller& st = storyteller_argument(L, "set_loop_mode");
    // Argument 3 is meant to be one of the constants registered with the table: NONE, LOOP or
    // PING_PONG.
    st.set_loop_mode(id_argument(L, "set_loop_mode"), u32(number_argument(L, 3, "set_loop_mode")));
    return 0;
}

int storyteller_set_loop_range(lua_State* L) {
    Storyteller& st = storyteller_argument(L, "set_loop_range");
    // Both ends are required: leaving out argument 4 raises an error and the range stays as it
    // was.
    st.set_loop_range(id_argument(L, "set_loop_range"),
                      f32(number_argument(L, 3, "set_loop_range")),
                      f32(number_argument(L, 4, "set_loop_range")));
    return 0;
}

int storyteller_length(lua_State* L) {
    Storyteller& st = storyteller_argument(L, "length");
    lua_pushnumber(L, st.length(id_argument(L, "length")));
    return 1;
}

struct Binding {
    const char* name;
    lua_CFunction function;
};

// The error messages take their function names from literals inside the functions, so renaming an
// entry here means changing those as well.
constexpr Binding bindings[] = {
    {"play_level_story", storyteller_play_level_story},
    {"time", storyteller_time},
    {"set_time", storyteller_set_time},
    {"set_speed", storyteller_set_speed},
    {"stop", storyteller_stop},
    {"is_playing", storyteller_is_playing},
    {"set_loop_mode", storyteller_set_loop_mode},
    {"set_loop_range", storyteller_set_loop_range},
    {"length", storyteller_length},
};

} // namespace

void register_storyteller_script_api(LuaEnvironment& environment) {
    for (const Binding& binding : bindings)
        environment.register_function_plain(table, binding.name, binding.function);
    // The values come from the storyteller's own constants, so scripts that use these names keep
    // working if the numbers change.
    environment.register_number_constant(table, "NONE", story_loop_none);
    environment.register_number_constant(table, "LOOP", story_loop);
    environment.register_number_constant(table, "PING_PONG", story_loop_ping_pong);
}

} // namespace korvalin
