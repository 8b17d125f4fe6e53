/*
 * Binds the sound system to Lua as two script tables, Orvella for project-wide settings and
 * OrvellaWorld for the sounds of one world. Each function that takes arguments checks and converts
 * them from the Lua stack, then forwards them to a SoundSystem, the host, an OrvellaWorld or its
 * sound scape. Orvella functions reach the current system through a host pointer stored as an
 * upvalue, while OrvellaWorld functions take their world as argument 1. Names travel as hashes,
 * and indices as numbers where -1 stands for no_index. Bad arguments mostly raise a Lua error,
 * which leaves the function at once and may skip C++ destructors.
 */
#include "sound/orvella_script.h"

#include "foundation/log.h"
#include "foundation/math/matrix.h"
#include "resource/resource_manager.h"
#include "script/lua_environment.h"
#include "script/script_objects.h"
#include "script/script_temporaries.h"
#include "sound/orvella_project.h"
#include "sound/orvella_world.h"
#include "sound/sound_scape.h"
#include "sound/sound_system.h"
#include "sound/speaker_layout.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

// Serves both as the kind script_object checks argument 1 against and as the name of the script
// table.
constexpr const char* orvella_world_kind = "OrvellaWorld";
// Environments blended by one call; the rest of a longer list is left out.
constexpr u32 max_blended_environments = 8;

// Arguments. function is the qualified name the error gives.

u32 name_argument(lua_State* L, i32 index, const char* function) {
    // The exact type test matters: lua_tolstring alone would accept a number too, and would turn
    // it into a string in place on the stack.
    size_t length = 0;
    const char* name =
        lua_type(L, index) == LUA_TSTRING ? lua_tolstring(L, index, &length) : nullptr;
    // luaL_error does not return, so a null name never reaches the hash below.
    if (!name)
        luaL_error(L, "%s: argument %d must be a name.", function, index);
    return IdHash32::from_data(i32(length), name).id;
}

// Strict about the type: a numeric string such as "5" is refused, although lua_tonumber would
// convert it. The value is narrowed from Lua's number type to f32.
f32 number_argument(lua_State* L, i32 index, const char* function) {
    if (lua_type(L, index) != LUA_TNUMBER)
        luaL_error(L, "%s: argument %d must be a number.", function, index);
    return f32(lua_tonumber(L, index));
}

// A missing argument and an explicit nil both give the default; a value of another wrong type
// still raises the error of number_argument.
f32 optional_number(lua_State* L, i32 index, f32 absent, const char* function) {
    return lua_isnoneornil(L, index) ? absent : number_argument(L, index, function);
}

// An index, event id or source: -1 (no_index) and every other value outside u32 pass as an
// index nothing uses, which the receivers ignore.
u32 to_index(lua_Number value) {
    // The range is tested before the cast because converting an out-of-range floating value to u32
    // is undefined. NaN fails the first comparison and gives no_index. Fractions are cut off, so
    // 2.9 gives 2, but -0.5 gives no_index.
    return value >= 0 && value < 4294967296.0 ? u32(value) : no_index;
}

// Unlike a wrong type, which is an error, a number outside the range passes quietly as no_index.
u32 index_argument(lua_State* L, i32 index, const char* function) {
    if (lua_type(L, index) != LUA_TNUMBER)
        luaL_error(L, "%s: argument %d must be a number.", function, index);
    return to_index(lua_tonumber(L, index));
}

// The reverse of to_index: no_index goes out as -1, and a script that hands the -1 back gets
// no_index again. A Lua number that is a double holds each u32 exactly.
void push_index(lua_State* L, u32 value) {
    lua_pushnumber(L, value == no_index ? -1.0 : lua_Number(value));
}

// Compares the object's kind before the cast, since the cast from void* checks nothing itself.
OrvellaWorld& world_argument(lua_State* L, const char* function) {
    void* world = script_object(L, 1, orvella_world_kind);
    if (!world)
        luaL_error(L, "%s: argument 1 must be an OrvellaWorld.", function);
    return *static_cast<OrvellaWorld*>(world);
}

// A Vector3 (a position with identity rotation) or a Matrix4x4 at index; false for anything else.
bool read_pose(lua_State* L, i32 index, Matrix4x4& pose) {
    // Set before the tests, so pose is overwritten with identity even when the result is false.
    pose = Matrix4x4::identity();
    if (const f32* m = find_temporary_floats(L, index, TempKind::matrix4x4)) {
        // Copies the whole matrix as the script gave it; scale or skew in it is kept.
        std::memcpy(pose.m, m, sizeof pose.m);
        return true;
    }
    const f32* v = find_temporary_floats(L, index, TempKind::vector3);
    if (!v)
        return false;
    // The translation lies in the fourth row, so the upper 3x3 block stays identity for a bare
    // position.
    pose.m[3][0] = v[0];
    pose.m[3][1] = v[1];
    pose.m[3][2] = v[2];
    return true;
}

// A pose given as a Matrix4x4, or a Vector3 with an optional Quaternion after it: the number of
// arguments it takes (0 when index holds neither).
i32 read_placed_pose(lua_State* L, i32 index, Matrix4x4& pose) {
    // The count returned tells the caller where its next argument is: a matrix or a lone Vector3
    // takes one, a Vector3 followed by a Quaternion takes two.
    if (!read_pose(L, index, pose))
        return 0;
    // read_pose does not say which of the two types it found, so the type is looked up again. A
    // matrix already holds its rotation, and a Quaternion after it is not consumed.
    if (find_temporary_floats(L, index, TempKind::matrix4x4))
        return 1;
    const f32* q = find_temporary_floats(L, index + 1, TempKind::quaternion);
    if (!q)
        return 1;
    // The squared length is enough for the test and saves the root for rotations that are too
    // short. The limit corresponds to a length of about 0.003, below which the pose keeps its
    // identity rotation and no division by zero can occur.
    f32 length2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    if (length2 > 0.00001f) {
        // An unnormalised rotation turns as its unit quaternion does.
        f32 scale = 1.0f / std::sqrt(length2);
        // For example (0, 0, 0, 2) has a squared length of 4 and a scale of 0.5, which gives the
        // unit quaternion (0, 0, 0, 1).
        Matrix3x3 axes =
            Matrix3x3::from_quaternion({q[0] * scale, q[1] * scale, q[2] * scale, q[3] * scale});
        // Writes the upper 3x3 block alone, so the position read_pose put in the fourth row
        // survives.
        for (u32 row = 0; row < 3; ++row) {
            for (u32 column = 0; column < 3; ++column)
                pose.m[row][column] = axes.m[row][column];
        }
    }
    // A quaternion too short to use still counts as taken; otherwise the caller would look for its
    // next argument one place too early.
    return 2;
}

// The Orvella table.

OrvellaScriptHost* host_of(lua_State* L) {
    // The upvalue is the pointer register_orvella_script_api passes along with each Orvella
    // function. The OrvellaWorld functions are registered without it and must not call this.
    return static_cast<OrvellaScriptHost*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// Null both without a host and while the host has no sound system, so callers have one case to
// test.
SoundSystem* current_system(lua_State* L) {
    OrvellaScriptHost* host = host_of(L);
    return host ? host->sound_system() : nullptr;
}

// Shared answer for queries whose feature is reported as off; arguments are not looked at.
int orvella_false(lua_State* L) {
    lua_pushboolean(L, 0);
    return 1;
}

// Accepts any arguments and returns no values, so scripts can keep calling the switches registered
// with it.
int orvella_nothing(lua_State*) {
    return 0;
}

// (bus name, level): a bus setter of the current system.
int set_bus_level(lua_State* L, const char* function, void (SoundSystem::*set)(u32, f32)) {
    // The arguments are read before the system is looked up, so a script's mistake raises an error
    // even when no sound system is running.
    u32 bus = name_argument(L, 1, function);
    f32 level = number_argument(L, 2, function);
    if (SoundSystem* system = current_system(L))
        (system->*set)(bus, level);
    return 0;
}

int orvella_set_bus_volume(lua_State* L) {
    return set_bus_level(L, "Orvella.set_bus_volume", &SoundSystem::set_bus_volume);
}

// Without a sound system it returns no value, which a script assigning the result sees as nil
// rather than as a level.
int orvella_bus_volume(lua_State* L) {
    u32 bus = name_argument(L, 1, "Orvella.bus_volume");
    SoundSystem* system = current_system(L);
    if (!system)
        return 0;
    lua_pushnumber(L, system->bus_volume(bus));
    return 1;
}

int orvella_set_bus_pitch(lua_State* L) {
    return set_bus_level(L, "Orvella.set_bus_pitch", &SoundSystem::set_bus_pitch);
}

int orvella_set_bus_reverb_volume(lua_State* L) {
    return set_bus_level(L, "Orvella.set_bus_reverb_volume", &SoundSystem::set_bus_reverb_volume);
}

// Takes the bus name and then pairs of speaker index and level in dB, as many as the script gives.
int orvella_set_bus_speaker_volumes(lua_State* L) {
    constexpr const char* function = "Orvella.set_bus_speaker_volumes";
    u32 bus = name_argument(L, 1, function);
    SoundSystem* system = current_system(L);
    i32 top = lua_gettop(L);
    // A last speaker without a level is left out: with six arguments the pairs are 2 and 3, then 4
    // and 5, and argument 6 is not read.
    for (i32 i = 2; i + 1 <= top; i += 2) {
        u32 speaker = index_argument(L, i, function);
        f32 db = number_argument(L, i + 1, function);
        // Both values of a pair are checked for type even without a system. An index that is no
        // speaker, no_index included, skips its pair and the loop goes on.
        if (system && speaker < speaker_count)
            system->set_bus_speaker_volume(bus, speaker, db);
    }
    return 0;
}

// A resource's name, hashed as resources are.
IdHash64 resource_argument(lua_State* L, const char* function) {
    size_t length = 0;
    const char* name = lua_type(L, 1) == LUA_TSTRING ? lua_tolstring(L, 1, &length) : nullptr;
    if (!name)
        luaL_error(L, "%s: argument 1 must be a name.", function);
    return IdHash64::from_data(i32(length), name);
}

// The request goes to the host and not to the sound system, so it is passed on even while
// sound_system() is null.
int orvella_load_master(lua_State* L) {
    IdHash64 master = resource_argument(L, "Orvella.load_master");
    if (OrvellaScriptHost* host = host_of(L))
        host->load_sound_master(master);
    return 0;
}

int orvella_load_bank(lua_State* L) {
    IdHash64 bank = resource_argument(L, "Orvella.load_bank");
    // The host itself is needed here for its resource manager, which is why current_system is not
    // used.
    OrvellaScriptHost* host = host_of(L);
    SoundSystem* system = host ? host->sound_system() : nullptr;
    if (!system)
        return 0;
    // The bank is loaded by its package; getting it only reports one that is not.
    if (ResourceManager* resources = host->resource_manager())
        resources->get(IdHash64("orvella_bank").id, bank.id);
    // Comes after the lookup above and runs whether or not there is a resource manager.
    system->refresh_banks();
    return 0;
}

// A script can tell three answers apart: true, false, and no value when there is no sound system
// to ask.
int orvella_has_environment(lua_State* L) {
    u32 environment = name_argument(L, 1, "Orvella.has_environment");
    SoundSystem* system = current_system(L);
    if (!system)
        return 0;
    lua_pushboolean(L, system->has_environment(environment));
    return 1;
}

int orvella_has_speaker(lua_State* L) {
    u32 speaker = index_argument(L, 1, "Orvella.has_speaker");
    SoundSystem* system = current_system(L);
    if (!system)
        return 0;
    // Without an output there are no speakers to ask about.
    const SpeakerLayout* layout = system->speaker_layout();
    // An explicit nil marks the unknown answer, so a script must not read it as a definite false.
    if (!layout)
        lua_pushnil(L);
    else
        lua_pushboolean(L, layout->has(speaker));
    return 1;
}

// The OrvellaWorld table.

// The source the arguments from index on name, made when they name a place.
u32 source_argument(lua_State* L, OrvellaWorld& world, i32 index) {
    // What the argument is decides the source: absent or nil gives the world's global source, a
    // number names an existing source, and light userdata names a unit or a pose. Other types give
    // no_index instead of an error.
    if (lua_isnoneornil(L, index))
        return world.global_source();
    if (lua_type(L, index) == LUA_TNUMBER)
        return to_index(lua_tonumber(L, index));
    if (lua_type(L, index) != LUA_TLIGHTUSERDATA)
        return no_index;
    uintptr_t value = reinterpret_cast<uintptr_t>(lua_touserdata(L, index));
    // The low bit tells the two kinds of light userdata apart. When it is set, the bits above it
    // are the unit: a value of 43 is unit 21. When it is clear, the value is tried as a temporary
    // Vector3 or Matrix4x4.
    if (value & 1) {
        u32 unit = u32(value >> 1);
        // The node after the unit is optional and defaults to 0, also when the argument has
        // another type.
        lua_Number node = lua_type(L, index + 1) == LUA_TNUMBER ? lua_tonumber(L, index + 1) : 0;
        // Written as a negated range so that NaN is rejected too. It returns before
        // make_unit_source, so a bad node creates no source.
        if (!(node >= 0 && node < 4294967296.0))
            return no_index;
        return world.make_unit_source(unit, u32(node));
    }
    Matrix4x4 pose;
    // A Vector3 here may be followed by a Quaternion at index + 1. Light userdata that holds no
    // pose gives no_index.
    return read_placed_pose(L, index, pose) ? world.make_source_at(pose) : no_index;
}

// Returns two values to the script, the playing id and the source. Both are -1 when the event is
// unknown or the source argument names nothing.
int trigger_on(lua_State* L, OrvellaWorld& world, u32 event, bool global) {
    u32 source = no_index;
    u32 id = no_index;
    // Tested before the source is resolved, because source_argument may create a source that an
    // unknown event would leave without a sound.
    if (world.has_event(event)) {
        source = global ? world.global_source() : source_argument(L, world, 3);
        if (source != no_index)
            id = world.trigger_event(event, source, nullptr, -1);
    } else {
        // Argument 2 is known to be a string here, since both callers have passed it through
        // name_argument.
        log_info("Orvella", "Orvella event not found: '%s'", lua_tostring(L, 2));
    }
    // The order of the pushes is the order of the results: the id first, then the source.
    push_index(L, id);
    push_index(L, source);
    return 2;
}

int orvella_world_trigger_event(lua_State* L) {
    constexpr const char* function = "OrvellaWorld.trigger_event";
    OrvellaWorld& world = world_argument(L, function);
    return trigger_on(L, world, name_argument(L, 2, function), false);
}

// Arguments 3 and 4 name what the sound is for; the world's global source plays it.
int orvella_world_trigger_event_user(lua_State* L) {
    constexpr const char* function = "OrvellaWorld.trigger_event_user";
    OrvellaWorld& world = world_argument(L, function);
    // With global set, trigger_on skips source_argument, so arguments 3 and 4 are neither checked
    // nor made into a source.
    return trigger_on(L, world, name_argument(L, 2, function), true);
}

int orvella_world_has_event(lua_State* L) {
    constexpr const char* function = "OrvellaWorld.has_event";
    OrvellaWorld& world = world_argument(L, function);
    lua_pushboolean(L, world.has_event(name_argument(L, 2, function)));
    return 1;
}

// Takes the id trigger_event returned. The -1 of a failed trigger is accepted as well and arrives
// as no_index, so scripts need not test for it first.
int orvella_world_is_playing(lua_State* L) {
    constexpr const char* function = "OrvellaWorld.is_playing";
    OrvellaWorld& world = world_argument(L, function);
    lua_pushboolean(L, world.is_playing(index_argument(L, 2, function)));
    return 1;
}

int orvella_world_stop(lua_State* L) {
    constexpr const char* function = "OrvellaWorld.stop";
    OrvellaWorld& world = world_argument(L, function);
    world.stop(index_argument(L, 2, function));
    return 0;
}

int orvella_world_stop_all(lua_State* L) {
    world_argument(L, "OrvellaWorld.stop_all").stop_all();
    return 0;
}

// Argument 2 may be missing or nil and then counts as 0; any other value that is not a number is
// an error.
int orvella_world_pause_all(lua_State* L) {
    constexpr const char* function = "OrvellaWorld.pause_all";
    OrvellaWorld& world = world_argument(L, function);
    world.pause_all(optional_number(L, 2, 0.0f, function));
    return 0;
}

int orvella_world_resume_all(lua_State* L) {
    constexpr const char* function = "OrvellaWorld.resume_all";
    OrvellaWorld& world = world_argument(L, function);
    world.resume_all(optional_number(L, 2, 0.0f, function));
    return 0;
}

int orvella_world_set_listener(lua_State* L) {
    constexpr const char* function = "OrvellaWorld.set_listener";
    OrvellaWorld& world = world_argument(L, function);
    u32 listener = index_argument(L, 2, function);
    Matrix4x4 pose;
    // Uses read_pose, so a Quaternion after a Vector3 is ignored: a listener that is turned has to
    // be given as a Matrix4x4.
    if (!read_pose(L, 3, pose))
        luaL_error(L, "%s: argument 3 must be a Vector3 or a Matrix4x4.", function);
    world.set_listener(listener, pose);
    return 0;
}

int orvella_world_set_listener_mode(lua_State* L) {
    constexpr const char* function = "OrvellaWorld.set_listener_mode";
    OrvellaWorld& world = world_argument(L, function);
    u32 listener = index_argument(L, 2, function);
    // The mode is passed on as a plain number; LISTENER_3D (0) and LISTENER_2D (1) in this table
    // are the named values.
    world.set_listener_mode(listener, index_argument(L, 3, function));
    return 0;
}

int orvella_world_set_listener_size(lua_State* L) {
    constexpr const char* function = "OrvellaWorld.set_listener_size";
    OrvellaWorld& world = world_argument(L, function);
    u32 listener = index_argument(L, 2, function);
    const f32* v = find_temporary_floats(L, 3, TempKind::vector3);
    if (!v)
        luaL_error(L, "%s: argument 3 must be a Vector3.", function);
    world.set_listener_size(listener, {v[0], v[1], v[2]});
    return 0;
}

// Collects the listener indices into one bit mask: set_listeners(w, 0, 2) passes 5, and a call
// with no indices passes 0.
int orvella_world_set_listeners(lua_State* L) {
    constexpr const char* function = "OrvellaWorld.set_listeners";
    OrvellaWorld& world = world_argument(L, function);
    u32 mask = 0;
    for (i32 i = 2, top = lua_gettop(L); i <= top; ++i) {
        // Only the low five bits count, so a negative index wraps as an integer would.
        f64 listener = f64(number_argument(L, i, function));
        // The bound lies just under the i64 limit and keeps the cast defined. NaN, infinity and
        // larger values count as listener 0. An index of -1 becomes 0xFFFFFFFF as u32 and sets bit
        // 31, and 33 sets bit 1.
        i64 whole = std::isfinite(listener) && std::fabs(listener) < 9.0e18 ? i64(listener) : 0;
        mask |= 1u << (u32(whole) & 31);
    }
    world.set_listeners(mask);
    return 0;
}

// Has two forms: a single name sets that environment, while name and weight pairs blend several.
int orvella_world_set_environment(lua_State* L) {
    constexpr const char* function = "OrvellaWorld.set_environment";
    OrvellaWorld& world = world_argument(L, function);
    i32 top = lua_gettop(L);
    if (top <= 2) {
        world.set_environment(name_argument(L, 2, function));
        return 0;
    }
    // The world is argument 1 and is not counted. With five arguments (5 - 1) / 2 gives two pairs;
    // with four the division gives one pair and the last name is dropped.
    u32 count = u32(top - 1) / 2;
    // Must come before the loop, which fills arrays of this fixed size.
    if (count > max_blended_environments)
        count = max_blended_environments;
    u32 environments[max_blended_environments];
    f32 weights[max_blended_environments];
    for (u32 i = 0; i < count; ++i) {
        // Pair i has its name at 2 + 2i and its weight at 3 + 2i, so the second pair is arguments
        // 4 and 5.
        environments[i] = name_argument(L, i32(2 + 2 * i), function);
        weights[i] = number_argument(L, i32(3 + 2 * i), function);
    }
    world.blend_environments(count, environments, weights);
    return 0;
}

// The type of argument 4 chooses how the value is stored. A string is hashed even if it looks like
// a number, so "3" and 3 set different bits. The hash goes through set_parameter_bits because
// converting it to f32 as a number would lose low bits.
int orvella_world_set_parameter(lua_State* L) {
    constexpr const char* function = "OrvellaWorld.set_parameter";
    OrvellaWorld& world = world_argument(L, function);
    u32 id = index_argument(L, 2, function);
    u32 parameter = name_argument(L, 3, function);
    // A text value is stored as its name's hash, which switch conditions compare bit for bit.
    if (lua_type(L, 4) == LUA_TNUMBER)
        world.set_parameter(id, parameter, f32(lua_tonumber(L, 4)));
    else
        world.set_parameter_bits(id, parameter, name_argument(L, 4, function));
    return 0;
}

// A settings table's number under key; absent (or not a number) gives the default.
f32 setting(lua_State* L, i32 table, const char* key, f32 absent) {
    // Pushes one value, which is popped again below, so the stack is as before and calls can
    // follow one another. A wrong type gives the default without an error, unlike the positional
    // arguments.
    lua_getfield(L, table, key);
    f32 value = lua_type(L, -1) == LUA_TNUMBER ? f32(lua_tonumber(L, -1)) : absent;
    lua_pop(L, 1);
    return value;
}

// (w, event name, pose, [rotation], settings) -> source index; nothing while w is muted.
int orvella_world_add_sound_scape_source(lua_State* L) {
    constexpr const char* function = "OrvellaWorld.add_sound_scape_source";
    OrvellaWorld& world = world_argument(L, function);
    // Braces initialise the fields, so extents have defined values when the settings hold no
    // usable radius.
    SoundScapeDescription description{};
    description.event = name_argument(L, 2, function);
    i32 taken = read_placed_pose(L, 3, description.pose);
    if (!taken)
        luaL_error(L, "%s: argument 3 must be a Vector3 or a Matrix4x4.", function);
    // The place of the table depends on the pose: argument 4 after a matrix or a lone Vector3,
    // argument 5 after a Vector3 and a Quaternion.
    i32 settings = 3 + taken;
    if (!lua_istable(L, settings))
        luaL_error(L, "%s: argument %d must be a table of settings.", function, settings);

    // A number is a sphere's radius, a Vector3 a box's half extents.
    description.shape = sound_scape_sphere;
    // The value stays on top of the stack at -1 while its type is tested, and is popped once its
    // contents are copied.
    lua_getfield(L, settings, "radius");
    if (lua_type(L, -1) == LUA_TNUMBER) {
        // A sphere fills the first extent alone; the box below fills the whole array.
        description.extents[0] = f32(lua_tonumber(L, -1));
    } else if (const f32* v = find_temporary_floats(L, -1, TempKind::vector3)) {
        description.shape = sound_scape_box;
        std::memcpy(description.extents, v, sizeof description.extents);
    }
    lua_pop(L, 1);
    description.range = setting(L, settings, "range", 10.0f);
    // Read by hand rather than through setting because it has to become an index. A missing value
    // means closest to the listener, and a negative one becomes no_index.
    lua_getfield(L, settings, "positioning");
    // Truncated; a value no positioning has places the sound at the origin.
    description.positioning = lua_type(L, -1) == LUA_TNUMBER ? to_index(lua_tonumber(L, -1))
                                                             : sound_scape_closest_to_listener;
    lua_pop(L, 1);
    description.min_distance = setting(L, settings, "min_distance", 0.0f);
    // Keeps the maximum from falling below the minimum: a min_distance of 20 with no max_distance
    // gives max(10, 20) = 20.
    description.max_distance =
        std::max(setting(L, settings, "max_distance", 10.0f), description.min_distance);
    description.min_wait = setting(L, settings, "min_wait", 0.0f);
    // The same rule for the waits: a min_wait of 5 with no max_wait makes both 5.
    description.max_wait = std::max(setting(L, settings, "max_wait", 0.0f), description.min_wait);

    // Comes after the arguments are read, so mistakes in them are reported even when the world has
    // no scape.
    if (!world.scape)
        return 0;
    push_index(L, world.scape->add_source(description));
    return 1;
}

// Without a scape there is nothing to remove and the call does nothing, though its arguments are
// still checked.
int orvella_world_remove_sound_scape_source(lua_State* L) {
    constexpr const char* function = "OrvellaWorld.remove_sound_scape_source";
    OrvellaWorld& world = world_argument(L, function);
    u32 index = index_argument(L, 2, function);
    if (world.scape)
        world.scape->remove_source(index);
    return 0;
}

struct Registration {
    const char* name;
    lua_CFunction function;
};

// Functions listed here receive the host as their first upvalue; one that calls host_of or
// current_system belongs in this table and not in orvella_world_functions.
constexpr Registration orvella_functions[] = {
    {"pad_audio_enabled", orvella_false},
    {"is_playing_bgm", orvella_false},
    {"set_pad_audio_enabled", orvella_nothing},
    {"disable_bgm", orvella_nothing},
    {"enable_bgm", orvella_nothing},
    {"set_bus_volume", orvella_set_bus_volume},
    {"bus_volume", orvella_bus_volume},
    {"set_bus_pitch", orvella_set_bus_pitch},
    {"set_bus_reverb_volume", orvella_set_bus_reverb_volume},
    {"set_bus_speaker_volumes", orvella_set_bus_speaker_volumes},
    {"load_master", orvella_load_master},
    {"load_bank", orvella_load_bank},
    {"has_environment", orvella_has_environment},
    {"has_speaker", orvella_has_speaker},
};

// The position in the list is the number scripts get, so LOW_FREQUENCY is 3 and SIDE_LEFT is 9.
// The order must match the speaker indices that set_bus_speaker_volumes and has_speaker pass on,
// and a name left out would leave a null entry at the end.
constexpr const char* speaker_names[speaker_count] = {
    "FRONT_LEFT", "FRONT_RIGHT",          "FRONT_CENTER",          "LOW_FREQUENCY", "BACK_LEFT",
    "BACK_RIGHT", "FRONT_LEFT_OF_CENTER", "FRONT_RIGHT_OF_CENTER", "BACK_CENTER",   "SIDE_LEFT",
    "SIDE_RIGHT", "LEFT_HEIGHT",          "RIGHT_HEIGHT",
};

// These are registered without an upvalue; each takes its world from argument 1 through
// world_argument.
constexpr Registration orvella_world_functions[] = {
    {"trigger_event", orvella_world_trigger_event},
    {"trigger_event_user", orvella_world_trigger_event_user},
    {"has_event", orvella_world_has_event},
    {"is_playing", orvella_world_is_playing},
    {"stop", orvella_world_stop},
    {"stop_all", orvella_world_stop_all},
    {"pause_all", orvella_world_pause_all},
    {"resume_all", orvella_world_resume_all},
    {"set_listener", orvella_world_set_listener},
    {"set_listener_mode", orvella_world_set_listener_mode},
    {"set_listener_size", orvella_world_set_listener_size},
    {"set_listeners", orvella_world_set_listeners},
    {"set_environment", orvella_world_set_environment},
    {"set_parameter", orvella_world_set_parameter},
    {"add_sound_scape_source", orvella_world_add_sound_scape_source},
    {"remove_sound_scape_source", orvella_world_remove_sound_scape_source},
};

struct NumberConstant {
    const char* name;
    f64 value;
};

// Values repeat because the constants serve different calls: the first four are for the
// positioning setting of a sound scape source, the last two for set_listener_mode.
constexpr NumberConstant orvella_world_constants[] = {
    {"CLOSEST_TO_LISTENER", 0}, {"RANDOM_IN_SHAPE", 1}, {"RANDOM_AROUND_LISTENER", 2},
    {"NOT_POSITIONED", 3},      {"LISTENER_3D", 0},     {"LISTENER_2D", 1},
};

} // namespace

// Gives code outside this namespace the same source rules as trigger_event. A unit or a pose makes
// a source on each call, so read an argument once and keep the index; index + 1 may be read as
// well.
u32 read_sound_source(lua_State* L, OrvellaWorld& world, i32 index) {
    return source_argument(L, world, index);
}

// The host pointer is kept with the registered functions and read at each call, so it must outlive
// them. A null host is allowed: the functions then do nothing or return no value.
void register_orvella_script_api(LuaEnvironment& environment, OrvellaScriptHost* application) {
    environment.register_table("Orvella");
    for (const Registration& each : orvella_functions)
        environment.register_function("Orvella", each.name, each.function, application);
    // Registered with a message of its own, so a script that still uses the old name can be told
    // why it is gone.
    environment.register_removed_function(
        "Orvella", "update_banks",
        "Orvella.update_banks() has been removed; calling it is no longer needed.");
    for (u32 speaker = 0; speaker < speaker_count; ++speaker)
        environment.register_number_constant("Orvella", speaker_names[speaker], speaker);

    // The world table follows the same order as the first one: the table, then its functions, then
    // its constants.
    environment.register_table(orvella_world_kind);
    for (const Registration& each : orvella_world_functions)
        environment.register_function_plain(orvella_world_kind, each.name, each.function);
    for (const NumberConstant& each : orvella_world_constants)
        environment.register_number_constant(orvella_world_kind, each.name, each.value);
}

} // namespace korvalin
