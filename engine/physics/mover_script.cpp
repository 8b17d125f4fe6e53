/*
 * Exposes a mover's state and movement to Lua as plain C functions. Each first builds a
 * MoverArguments, which turns argument 1 into the Mover, then reads any further arguments from
 * index 2 on and returns the number of values it leaves for Lua. move gives nothing back to the
 * script; the collides functions and the frame counts read fields of the mover instead.
 * register_mover_script_api enters the functions under the Lua name Mover.
 */
#include "physics/mover_script.h"

#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "physics/mover.h"
#include "physics/physics_owner_sink.h"
#include "physics/physics_properties.h"
#include "script/math/math_arguments.h"

#include <cstdint>
#include <cstring>

namespace korvalin {

namespace {

// The delta time a move without one takes.
constexpr f32 default_move_delta_time = 1.0f / 30.0f;

class MoverArguments : public MathArguments {
public:
    MoverArguments(lua_State* state, const char* function) : MathArguments(state, function) {
        // lua_touserdata also answers for full userdata, so the type is tested first and only a
        // light one is taken as a record address.
        void* record = lua_type(L, 1) == LUA_TLIGHTUSERDATA ? lua_touserdata(L, 1) : nullptr;
        // An odd value is a unit, not a record.
        if (record && (uintptr_t(record) & 3) == 0) {
            u32 tag;
            std::memcpy(&tag, record, sizeof tag);
            if (tag == Mover::script_tag)
                mover_ = static_cast<Mover*>(record);
        }
        // mover() dereferences mover_ without a test of its own, so every binding relies on refuse
        // not returning here.
        if (!mover_)
            refuse(1, "a mover");
    }
    Mover& mover() const { return *mover_; }

private:
    Mover* mover_ = nullptr;
};

int unit(lua_State* L) {
    MoverArguments a(L, "Mover.unit");
    // Exactly one value is returned either way, so a script can assign or pass on the result even
    // when there is no unit.
    if (!push_owner_unit(L, *a.mover().world, a.mover().owner))
        lua_pushnil(L);
    return 1;
}

int position(lua_State* L) {
    MoverArguments a(L, "Mover.position");
    return a.push(a.mover().position());
}

int set_position(lua_State* L) {
    MoverArguments a(L, "Mover.set_position");
    a.mover().set_position(a.vector3(2));
    return 0;
}

int move(lua_State* L) {
    MoverArguments a(L, "Mover.move");
    f32 delta_time;
    // The type must be a number proper: a numeric string such as "0.016" also takes the default
    // step. The default does not shift the arguments, so move(m, offset, nil, 0.01) runs with 1/30
    // and a min_slide of 0.01.
    if (a.count() < 3 || lua_type(L, 3) != LUA_TNUMBER) {
        log_info("Lua", "Mover.move(offset) is deprecated. Use Mover.move(offset, delta_time) "
                        "instead.");
        delta_time = default_move_delta_time;
    } else {
        delta_time = a.number(3);
    }
    f32 min_slide = a.count() >= 4 ? a.number(4) : 0.0f;
    a.mover().move(a.vector3(2), delta_time, min_slide);
    return 0;
}

int collides_down(lua_State* L) {
    MoverArguments a(L, "Mover.collides_down");
    return a.push_boolean(a.mover().last_result.collides_down);
}

int collides_up(lua_State* L) {
    MoverArguments a(L, "Mover.collides_up");
    return a.push_boolean(a.mover().last_result.collides_up);
}

int collides_sides(lua_State* L) {
    MoverArguments a(L, "Mover.collides_sides");
    return a.push_boolean(a.mover().last_result.collides_sides);
}

int standing_frames(lua_State* L) {
    MoverArguments a(L, "Mover.standing_frames");
    lua_pushinteger(L, lua_Integer(a.mover().standing_frames));
    return 1;
}

int flying_frames(lua_State* L) {
    MoverArguments a(L, "Mover.flying_frames");
    lua_pushinteger(L, lua_Integer(a.mover().flying_frames));
    return 1;
}

int actor_colliding_down(lua_State* L) {
    MoverArguments a(L, "Mover.actor_colliding_down");
    Actor* actor = a.mover().actor_colliding_down();
    // Returns no value at all, where unit returns nil. An assignment still gets nil, but a call
    // such as tostring(Mover.actor_colliding_down(m)) receives no argument and raises an error.
    if (!actor)
        return 0;
    lua_pushlightuserdata(L, actor);
    return 1;
}

int set_collision_filter(lua_State* L) {
    MoverArguments a(L, "Mover.set_collision_filter");
    const char* name = luaL_checkstring(L, 2);
    CollisionFilter filter;
    const PhysicsProperties* properties = global_physics_properties();
    // filter holds nothing usable until the lookup succeeds, so both failures leave before it is
    // read. Missing properties log the same message as an unknown name.
    if (!properties || !properties->collision_filter(IdHash32(name).id, filter)) {
        log_info("Lua", "Mover.set_collision_filter: no collision filter named '%s'", name);
        return 0;
    }
    a.mover().set_collision_filter(filter);
    return 0;
}

int max_slope_angle(lua_State* L) {
    MoverArguments a(L, "Mover.max_slope_angle");
    return a.push(a.mover().max_slope_angle());
}

int set_max_slope_angle(lua_State* L) {
    MoverArguments a(L, "Mover.set_max_slope_angle");
    a.mover().set_max_slope_angle(a.number(2));
    return 0;
}

int step_height(lua_State* L) {
    MoverArguments a(L, "Mover.step_height");
    return a.push(a.mover().step_height());
}

int set_step_height(lua_State* L) {
    MoverArguments a(L, "Mover.set_step_height");
    a.mover().set_step_height(a.number(2));
    return 0;
}

int radius(lua_State* L) {
    MoverArguments a(L, "Mover.radius");
    return a.push(a.mover().radius());
}

int standing(lua_State* L) {
    MoverArguments a(L, "Mover.standing");
    log_info("Lua", "Mover.standing() is deprecated, use Mover.collides_down()");
    return a.push_boolean(a.mover().last_result.collides_down);
}

struct Entry {
    const char* name;
    lua_CFunction function;
};

// Each name here is also spelled out in the function's MoverArguments, for its error messages, so
// renaming an entry means changing both.
constexpr Entry functions[] = {
    {"unit", unit},
    {"position", position},
    {"set_position", set_position},
    {"move", move},
    {"collides_down", collides_down},
    {"collides_up", collides_up},
    {"collides_sides", collides_sides},
    {"standing_frames", standing_frames},
    {"flying_frames", flying_frames},
    {"actor_colliding_down", actor_colliding_down},
    {"set_collision_filter", set_collision_filter},
    {"max_slope_angle", max_slope_angle},
    {"set_max_slope_angle", set_max_slope_angle},
    {"step_height", step_height},
    {"set_step_height", set_step_height},
    {"radius", radius},
    {"standing", standing},
};
// Adding or removing a row stops the build until this count is changed with it.
static_assert(sizeof(functions) / sizeof(functions[0]) == 17);

} // namespace

void register_mover_script_api(LuaEnvironment& environment) {
    for (const Entry& entry : functions)
        environment.register_function_plain("Mover", entry.name, entry.function);
}

} // namespace korvalin
