// The ScatterSystem script table. Argument 1 is a world's scatter system as World.scatter_system
// hands it out; ids must name live records of their kind. A wrong argument raises a Lua error
// naming the function, and nothing changes; so does a call from a unit's event that the system
// itself is running (its records are in use then).
#include "foundation/text/id_hash.h"
#include "render_objects/render_objects_script_api.h"
#include "render_objects/scatter_system.h"
#include "render_objects/scatter_units.h"
#include "script/lua_environment.h"
#include "script/math/math_arguments.h"
#include "script/script_objects.h"

#include <cmath>

namespace korvalin {

namespace {

// Exposes a world's scatter system to Lua as a table of plain functions. Each binding first builds
// a ScatterCall, which resolves argument 1 and refuses a busy system, then reads its other
// arguments through it and only then calls the system. Since a bad argument raises a Lua error
// during that reading, the system is still untouched at that point. Makers hand the new id back as
// a number, and the other bindings return nothing.
constexpr const char* table_name = "ScatterSystem";

// The constructor may already call fail, which reads math and name, so both are set in the
// initializer list and only system is assigned in the body.
struct ScatterCall {
    ScatterCall(lua_State* L, const char* function) : math(L, function), name(function) {
        system = static_cast<ScatterSystem*>(script_object(L, 1, table_name));
        if (!system)
            math.refuse(1, "a live ScatterSystem");
        // A unit's spawned or despawn event that the system is running called in.
        if (system->busy())
            fail("the scatter system is spawning or destroying units; call it after that");
    }

    // The id at index, which must name a live record of kind.
    u32 id(i32 index, ScatterIdKind kind, const char* expected) const {
        // The type must be number itself, so a numeric string such as "3" is refused. The range is
        // tested before the cast because converting an out-of-range double to u32 is undefined.
        // NaN fails the first comparison, 2.5 fails the floor test, and the upper bound keeps out
        // 4294967295, which is no_id.
        lua_State* L = math.L;
        if (lua_type(L, index) == LUA_TNUMBER) {
            lua_Number value = lua_tonumber(L, index);
            if (value >= 0 && value < 4294967295.0 && value == std::floor(value) &&
                system->is_live(kind, u32(value)))
                return u32(value);
        }
        math.refuse(index, expected);
    }
    u32 brush(i32 index) const { return id(index, ScatterIdKind::brush, "a live brush id"); }
    u32 instance(i32 index) const {
        return id(index, ScatterIdKind::instance, "a live instance id");
    }
    u32 observer(i32 index) const {
        return id(index, ScatterIdKind::observer, "a live observer id");
    }
    Vector3 position(i32 index) const {
        // The default depends on the argument count alone, so only a left-out trailing argument
        // gets the origin.
        return math.count() >= index ? math.vector3(index) : Vector3{0, 0, 0};
    }
    Quaternion rotation(i32 index) const {
        return math.count() >= index ? math.quaternion(index) : Quaternion{0, 0, 0, 1};
    }
    [[noreturn]] void fail(const char* why) const {
        luaL_error(math.L, "%s: %s", name, why);
        // luaL_error never returns but is declared to return int, so the compiler has to be told
        // for noreturn to hold.
        __builtin_unreachable();
    }
    // Pushes the id of a record just made; no_id, nothing made, fails with why.
    int push_made(u32 made, const char* why) const {
        if (made == ScatterSystem::no_id)
            fail(why);
        // A double holds every u32 exactly, so the id comes back unchanged when a script passes it
        // to id().
        lua_pushnumber(math.L, lua_Number(made));
        return 1;
    }

    MathArguments math;
    const char* name;
    ScatterSystem* system;
};

// A field of the settings table, left on the stack top until the caller pops it.
int field(lua_State* L, const char* key) {
    // Pushes exactly one value, nil for an absent field, so callers pop one either way. Index 2 is
    // absolute and stays right whatever lies on top.
    lua_getfield(L, 2, key);
    return lua_type(L, -1);
}

f32 number_field(lua_State* L, const char* key, f32 otherwise) {
    // Only an absent field takes the fallback; a present value that does not convert to a number
    // reads as 0.
    bool present = field(L, key) != LUA_TNIL;
    f32 value = present ? f32(lua_tonumber(L, -1)) : otherwise;
    lua_pop(L, 1);
    return value;
}

BrushSettings read_settings(const ScatterCall& call) {
    lua_State* L = call.math.L;
    if (lua_type(L, 2) != LUA_TTABLE)
        call.math.refuse(2, "a settings table");
    BrushSettings settings;
    if (field(L, "unit") != LUA_TSTRING)
        call.fail("field unit must be a unit resource name");
    size_t length = 0;
    const char* unit = lua_tolstring(L, -1, &length);
    // Hashed before the pop, because Lua guarantees the characters only while the string is still
    // on the stack.
    settings.unit = IdHash64::from_data(i32(length), unit).id;
    lua_pop(L, 1);

    settings.spawn_distance = number_field(L, "spawn_distance", 0.0f);
    // An absent field reads as 0 and fails here, which makes it required. The negated comparison
    // also catches NaN, and the test sees the value after narrowing to f32: 1e-60 has become 0 and
    // is refused.
    if (!(settings.spawn_distance > 0.0f) || !std::isfinite(settings.spawn_distance))
        call.fail("field spawn_distance must be a positive finite number");
    settings.unspawn_distance = number_field(L, "unspawn_distance", 0.0f);

    settings.fade_method =
        field(L, "fade_method") != LUA_TNIL ? i32(lua_tointeger(L, -1)) : scatter_fade_pop;
    lua_pop(L, 1);
    settings.fade_range = 5.0f;
    // The method picks the defaults first, then the fields below override them one by one: SLIDE_Z
    // with only fade_from = -5 fades from -5 to 0. Other methods keep the zeros of BrushSettings.
    if (settings.fade_method == scatter_fade_slide_z) {
        settings.fade_from = -2.0f;
        settings.fade_to = 0.0f;
    } else if (settings.fade_method == scatter_fade_scale) {
        settings.fade_from = 0.0f;
        settings.fade_to = 1.0f;
    }
    settings.fade_range = number_field(L, "fade_range", settings.fade_range);
    settings.fade_from = number_field(L, "fade_from", settings.fade_from);
    settings.fade_to = number_field(L, "fade_to", settings.fade_to);

    if (field(L, "pool_size") != LUA_TNIL) {
        // Checked as a double so that the cast to i32 is always in range; NaN fails both halves. A
        // fraction is cut off, 2.5 giving 2.
        lua_Number size = lua_tonumber(L, -1);
        if (!(size == -1 || (size >= 0 && size <= ScatterUnits::max_slots)))
            call.fail("field pool_size must be -1 or from 0 to 4194304");
        settings.pool_size = i32(size);
    }
    lua_pop(L, 1);
    // Absent means off here but on for user_setting_density below, which only an explicit false
    // (or a value Lua counts as false) clears. Lua counts the number 0 as true, so preheat_pool =
    // 0 turns it on.
    settings.preheat_pool = field(L, "preheat_pool") != LUA_TNIL && lua_toboolean(L, -1);
    lua_pop(L, 1);
    settings.user_setting_density =
        field(L, "user_setting_density") == LUA_TNIL || lua_toboolean(L, -1);
    lua_pop(L, 1);
    return settings;
}

int make_brush(lua_State* L) {
    ScatterCall call(L, "ScatterSystem.make_brush");
    // The settings are read and checked in full before the system is entered.
    return call.push_made(call.system->make_brush(read_settings(call)),
                          "no brush can be made: 1024 are alive, or there is no memory");
}

int destroy_brush(lua_State* L) {
    ScatterCall call(L, "ScatterSystem.destroy_brush");
    call.system->destroy_brush(call.brush(2));
    return 0;
}

int destroy_all_brushes(lua_State* L) {
    // The temporary lives to the end of the statement, so its constructor's checks run before the
    // call. Brush and instance ids held by scripts are dead afterwards, while observer ids stay
    // live.
    ScatterCall(L, "ScatterSystem.destroy_all_brushes").system->destroy_all_brushes();
    return 0;
}

int spawn(lua_State* L) {
    ScatterCall call(L, "ScatterSystem.spawn");
    // Read in its own statement so that a bad brush id is reported first; C++ leaves the order of
    // the position and rotation arguments below open.
    u32 brush = call.brush(2);
    // With an observer in range the unit appears inside this call, so its spawned event may run
    // scripts before the caller has the id.
    return call.push_made(call.system->spawn(brush, call.position(3), call.rotation(4)),
                          "out of memory for an instance");
}

int unspawn(lua_State* L) {
    ScatterCall call(L, "ScatterSystem.unspawn");
    call.system->unspawn(call.instance(2));
    return 0;
}

int make_observer(lua_State* L) {
    ScatterCall call(L, "ScatterSystem.make_observer");
    // The position is required here, unlike in spawn, where it defaults to the origin.
    return call.push_made(call.system->make_observer(call.math.vector3(2), call.rotation(3)),
                          "out of memory for an observer");
}

int destroy_observer(lua_State* L) {
    ScatterCall call(L, "ScatterSystem.destroy_observer");
    call.system->destroy_observer(call.observer(2));
    return 0;
}

int move_observer(lua_State* L) {
    ScatterCall call(L, "ScatterSystem.move_observer");
    u32 observer = call.observer(2);
    call.system->move_observer(observer, call.math.vector3(3), call.rotation(4));
    return 0;
}

// The Lua names, each repeated after the table name in its binding's ScatterCall for error
// messages; keep the two in step when renaming.
constexpr MathFunction functions[] = {
    {"make_brush", make_brush},
    {"destroy_brush", destroy_brush},
    {"destroy_all_brushes", destroy_all_brushes},
    {"spawn", spawn},
    {"unspawn", unspawn},
    {"make_observer", make_observer},
    {"destroy_observer", destroy_observer},
    {"move_observer", move_observer},
};

} // namespace

void register_scatter_system_script_api(LuaEnvironment& environment) {
    environment.register_table(table_name);
    register_math_functions(environment, table_name, functions);
    // The constants are the enum's own values, which read_settings stores without mapping. Level
    // scatter blocks hold the same numbers in their BrushSettings records, so renumbering the enum
    // would change what existing blocks mean.
    environment.register_number_constant(table_name, "POP", scatter_fade_pop);
    environment.register_number_constant(table_name, "SLIDE_Z", scatter_fade_slide_z);
    environment.register_number_constant(table_name, "SCALE", scatter_fade_scale);
}

} // namespace korvalin
