/*
 * Lets Lua scripts look up loaded curves by name and sample them. A call on the AnimationCurves
 * table hashes the name and returns a handle; sample resolves that handle again on each use,
 * collects types and floats in temporary arrays, and turns them into Lua results through
 * push_curve_value. The two arrays run in step: each type tells how many floats to take next.
 */
#include "animation/animation_curves_script.h"

#include "animation/animation_curves_resource.h"
#include "foundation/text/id_hash.h"
#include "resource/resource_manager.h"
#include "script/lua_environment.h"
#include "script/script_handle.h"
#include "script/script_temporaries.h"
#include "script/script_type_tag.h"

#include <cstring>

namespace korvalin {

namespace {

u64 curves_type() {
    static const u64 type = IdHash64("animation_curves").id;
    return type;
}

int animation_curves_call(lua_State* L) {
    ResourceManager* resources = LuaEnvironment::from_state(L)->resources();
    // Lua passes the called table itself as argument 1, so the name is argument 2.
    const char* name = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : "";
    void* data = resources && resources->has_type(curves_type())
                     ? resources->get(curves_type(), IdHash64(name).id)
                     : nullptr;
    push_script_resource(L, script_type_tag::animation_curves_resource,
                         resource_present(data) ? data : nullptr);
    return 1;
}

// A handle the curves' unload has not retired: never read through before that is known.
const AnimationCurvesResource* curves_argument(lua_State* L, const char* function) {
    void* curves = script_handle_record(L, 1, script_type_tag::animation_curves_resource);
    // luaL_error does not return, so the cast below sees only a non-null record.
    if (!curves)
        luaL_error(L, "%s: argument 1 must be loaded animation curves.", function);
    return static_cast<const AnimationCurvesResource*>(curves);
}

int animation_curves_sample(lua_State* L) {
    const AnimationCurvesResource* curves = curves_argument(L, "AnimationCurves.sample");
    const char* curve = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : "";
    const char* parameter = lua_type(L, 3) == LUA_TSTRING ? lua_tostring(L, 3) : "";
    // A missing time reads as 0, and a missing fifth argument as false, which means interpolation.
    f32 time = f32(lua_tonumber(L, 4));
    bool step = lua_toboolean(L, 5) != 0;
    LuaEnvironment& environment = *LuaEnvironment::from_state(L);
    PodArray<i32> types(environment.allocator());
    PodArray<f32> values(environment.allocator());
    curves->sample(IdHash32(curve).id, IdHash32(parameter).id, time, !step, types, values);
    // At most 16 results are pushed: four vector4 values of four numbers each.
    luaL_checkstack(L, 20, "AnimationCurves.sample");
    i32 results = 0;
    u32 cursor = 0;
    // A vector3 followed by a quaternion gives 3 + 1 = 4 results and moves the cursor from 0 to 3
    // to 7. When no entry matches, the script receives no results at all.
    for (i32 type : types)
        results += push_curve_value(L, type, values.data(), cursor);
    return results;
}

} // namespace

i32 push_curve_value(lua_State* L, i32 type, const f32* values, u32& cursor) {
    const f32* v = values + cursor;
    // Advances by floats consumed, not by results pushed: a matrix takes 16 floats but gives one
    // result. An unknown type moves it by 0.
    cursor += curve_value_floats(type);
    switch (type) {
    case curve_float:
    case curve_vector2:
    case curve_vector3:
    case curve_vector4:
        // For these four types the enum value is the component count less one, so renumbering the
        // enum would break this loop.
        for (i32 i = 0; i <= type; ++i)
            lua_pushnumber(L, v[i]);
        return type + 1;
    case curve_matrix4x4: {
        Matrix4x4 m;
        std::memcpy(m.m, v, sizeof m.m);
        lua_push_matrix4x4(*LuaEnvironment::from_state(L), L, m);
        return 1;
    }
    case curve_quaternion:
        lua_push_quaternion(*LuaEnvironment::from_state(L), L, Quaternion{v[0], v[1], v[2], v[3]});
        return 1;
    default:
        return 0;
    }
}

void register_animation_curves_script_api(LuaEnvironment& environment) {
    environment.register_table("AnimationCurves");
    environment.register_metatable_function("AnimationCurves", "__call", animation_curves_call);
    environment.register_function_plain("AnimationCurves", "sample", animation_curves_sample);
}

} // namespace korvalin
