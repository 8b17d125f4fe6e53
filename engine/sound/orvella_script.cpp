#include "sound/orvella_script.h"

#include "foundation/log.h"
#include "foundation/math/matrix.h"
#include "foundation/text/id_hash.h"
#include "script/lua_environment.h"
#include "script/script_objects.h"
#include "script/script_temporaries.h"
#include "script/unit_reference.h"
#include "sound/orvella_project.h"
#include "sound/orvella_world.h"

#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

constexpr const char* orvella_world_kind = "OrvellaWorld";

OrvellaWorld& world_argument(lua_State* L, const char* function) {
    void* world = script_object(L, 1, orvella_world_kind);
    if (!world)
        luaL_error(L, "OrvellaWorld.%s: argument 1 must be an OrvellaWorld.", function);
    return *static_cast<OrvellaWorld*>(world);
}

u32 name_argument(lua_State* L, i32 index, const char* function) {
    size_t length = 0;
    const char* name = lua_type(L, index) == LUA_TSTRING ? lua_tolstring(L, index, &length) : nullptr;
    if (!name)
        luaL_error(L, "OrvellaWorld.%s: argument %d must be a name.", function, index);
    return IdHash32::from_data(i32(length), name).id;
}

// The source the arguments from index on name, made when they name a place.
u32 source_argument(lua_State* L, OrvellaWorld& world, i32 index) {
    if (lua_isnoneornil(L, index))
        return world.global_source();
    if (lua_type(L, index) == LUA_TNUMBER)
        return u32(i64(lua_tonumber(L, index)));
    if (lua_type(L, index) != LUA_TLIGHTUSERDATA)
        return no_index;
    uintptr_t value = reinterpret_cast<uintptr_t>(lua_touserdata(L, index));
    if (value & 1) {
        Unit* unit = UnitReference::unit(u32(value >> 1));
        lua_Number node = lua_type(L, index + 1) == LUA_TNUMBER ? lua_tonumber(L, index + 1) : 0;
        if (!(node >= 0 && node < 4294967296.0))
            return no_index;
        return world.make_unit_source(unit, u32(node));
    }
    Matrix4x4 pose = Matrix4x4::identity();
    if (const f32* m = find_temporary_floats(L, index, TempKind::matrix4x4)) {
        std::memcpy(pose.m, m, sizeof pose.m);
        return world.make_source_at(pose);
    }
    const f32* v = find_temporary_floats(L, index, TempKind::vector3);
    if (!v)
        return no_index;
    pose.m[3][0] = v[0];
    pose.m[3][1] = v[1];
    pose.m[3][2] = v[2];
    if (const f32* q = find_temporary_floats(L, index + 1, TempKind::quaternion)) {
        f32 length2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
        if (length2 > 0.00001f) {
            // An unnormalised rotation turns as its unit quaternion does.
            f32 scale = 1.0f / std::sqrt(length2);
            Matrix3x3 axes = Matrix3x3::from_quaternion(
                {q[0] * scale, q[1] * scale, q[2] * scale, q[3] * scale});
            for (u32 row = 0; row < 3; ++row) {
                for (u32 column = 0; column < 3; ++column)
                    pose.m[row][column] = axes.m[row][column];
            }
        }
    }
    return world.make_source_at(pose);
}

void push_index(lua_State* L, u32 value) {
    lua_pushnumber(L, value == no_index ? -1.0 : lua_Number(value));
}

int orvella_world_trigger_event(lua_State* L) {
    OrvellaWorld& world = world_argument(L, "trigger_event");
    u32 event = name_argument(L, 2, "trigger_event");
    u32 source = no_index;
    u32 id = no_index;
    if (world.has_event(event)) {
        source = source_argument(L, world, 3);
        if (source != no_index)
            id = world.trigger_event(event, source, nullptr, -1);
    } else {
        log_info("Orvella", "Orvella event not found: '%s'", lua_tostring(L, 2));
    }
    push_index(L, id);
    push_index(L, source);
    return 2;
}

} // namespace

void register_orvella_script_api(LuaEnvironment& environment, Application*) {
    environment.register_table("Orvella");
    environment.register_function_plain(orvella_world_kind, "trigger_event",
                                        orvella_world_trigger_event);
}

} // namespace korvalin
