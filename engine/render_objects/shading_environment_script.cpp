/*
 * Lets Lua scripts read and set a shading environment's variables, update, blend and apply it, and
 * reach its materials. A call first builds an EnvironmentCall, which resolves argument 1 to a live
 * environment or raises, then checks the remaining arguments through it and hands the work to one
 * method of the environment. Names reach the environment as 32-bit hashes, never as text. Two- and
 * three-component values cross as Vector3 in both directions, and the array accessors share two
 * templates that vary by float count.
 */
#include "foundation/text/id_hash.h"
#include "render_objects/render_objects_script_api.h"
#include "render_objects/shading_environment.h"
#include "renderer/shading/material.h"
#include "script/math/math_arguments.h"

#include <cstdio>

namespace korvalin {

namespace {

// A call's environment (argument 1, live or the call raises) and its arguments.
struct EnvironmentCall {
    // A binding that gets past this constructor may use environment without a null test, because
    // the refusal in the body raises.
    EnvironmentCall(lua_State* L, const char* function)
        : math(L, function), L(L),
          environment(static_cast<ShadingEnvironment*>(
              script_handle_record(L, 1, ShadingEnvironment::script_tag))) {
        if (!environment)
            math.refuse(1, "a live shading environment");
    }

    // Takes real strings only: lua_tostring would turn a number argument into a string in place,
    // and its digits would then be hashed as a name.
    u32 name(int index) const {
        if (lua_type(L, index) != LUA_TSTRING)
            math.refuse(index, "a name");
        return IdHash32(lua_tostring(L, index)).id;
    }
    // lua_isnumber also accepts a string that converts to a number, so "0.5" passes this test.
    f32 number(int index) const {
        if (!lua_isnumber(L, index))
            math.refuse(index, "a number");
        return math.number(index);
    }
    // An element index of the variable named at index - 1: from 0 to its count less one.
    u32 element(int index, u32 variable) const {
        // A value that is not a number becomes -1 and fails below together with the negatives; the
        // form !(value >= 0) catches NaN as well. Fractions are cut after the check: with 3
        // elements, 2.7 gives 2, while 3 is refused.
        lua_Number value = lua_isnumber(L, index) ? lua_tonumber(L, index) : -1;
        if (!(value >= 0) || value >= lua_Number(environment->array_elements(variable)))
            math.refuse(index, "an element index inside the variable");
        return u32(value);
    }
    int push_vector(const f32* floats) const {
        return math.push(Vector3{floats[0], floats[1], floats[2]});
    }

    MathArguments math;
    lua_State* L;
    ShadingEnvironment* environment;
};

int material(lua_State* L) {
    EnvironmentCall call(L, "ShadingEnvironment.material");
    push_script_record(L, call.environment->material(call.name(2)));
    return 1;
}

int update(lua_State* L) {
    EnvironmentCall call(L, "ShadingEnvironment.update");
    call.environment->update();
    return 0;
}

int blend(lua_State* L) {
    EnvironmentCall call(L, "ShadingEnvironment.blend");
    if (!lua_istable(L, 2))
        call.math.refuse(2, "a table of context names and weights");
    // Names and weights alternate in traversal order; a name left without a weight is dropped.
    // The table is checked whole before anything is kept, so a refusal leaves nothing behind.
    u32 values = 0;
    // This pass looks at the values; the keys only serve lua_next. Popping just the value leaves
    // the key on the stack, where lua_next needs it to find the following entry.
    lua_pushnil(L);
    while (lua_next(L, 2) != 0) {
        bool fits = values % 2 == 0 ? lua_type(L, -1) == LUA_TSTRING : lua_isnumber(L, -1) != 0;
        lua_pop(L, 1);
        // The key goes too, so the stack is back to the call's arguments before the refusal
        // raises.
        if (!fits) {
            lua_pop(L, 1);
            call.math.refuse(2, "a table of context names and weights");
        }
        ++values;
    }
    PodArray<ShadingBlend> pairs(call.environment->allocator);
    // Five values make two pairs: the fifth, a name, lands in pair.context but is never pushed.
    pairs.set_capacity(values / 2);
    ShadingBlend pair{};
    values = 0;
    lua_pushnil(L);
    while (lua_next(L, 2) != 0) {
        if (values++ % 2 == 0) {
            pair.context = IdHash32(lua_tostring(L, -1)).id;
        } else {
            pair.weight = f32(lua_tonumber(L, -1));
            pairs.push_back(pair);
        }
        lua_pop(L, 1);
    }
    call.environment->blend(pairs.data(), pairs.size());
    return 0;
}

int apply(lua_State* L) {
    EnvironmentCall call(L, "ShadingEnvironment.apply");
    call.environment->apply();
    return 0;
}

int set_scalar(lua_State* L) {
    EnvironmentCall call(L, "ShadingEnvironment.set_scalar");
    call.environment->set_scalar(call.name(2), call.number(3));
    return 0;
}

int set_vector2(lua_State* L) {
    EnvironmentCall call(L, "ShadingEnvironment.set_vector2");
    u32 name = call.name(2);
    Vector3 v = call.math.vector3(3);
    call.environment->set_vector2(name, v.x, v.y);
    return 0;
}

int set_vector3(lua_State* L) {
    EnvironmentCall call(L, "ShadingEnvironment.set_vector3");
    u32 name = call.name(2);
    Vector3 v = call.math.vector3(3);
    call.environment->set_vector3(name, v.x, v.y, v.z);
    return 0;
}

// Takes four separate numbers, arguments 3 to 6, where the smaller vector setters read a vector at
// argument 3.
int set_vector4(lua_State* L) {
    EnvironmentCall call(L, "ShadingEnvironment.set_vector4");
    u32 name = call.name(2);
    call.environment->set_vector4(name, call.number(3), call.number(4), call.number(5),
                                  call.number(6));
    return 0;
}

int scalar(lua_State* L) {
    EnvironmentCall call(L, "ShadingEnvironment.scalar");
    return call.math.push(call.environment->scalar(call.name(2)));
}

int vector2(lua_State* L) {
    EnvironmentCall call(L, "ShadingEnvironment.vector2");
    // Three zeroed floats, because push_vector reads three: a component the environment does not
    // write comes back as 0.
    f32 v[3] = {};
    call.environment->vector2(call.name(2), v);
    return call.push_vector(v);
}

int vector3(lua_State* L) {
    EnvironmentCall call(L, "ShadingEnvironment.vector3");
    f32 v[3] = {};
    call.environment->vector3(call.name(2), v);
    return call.push_vector(v);
}

int array_elements(lua_State* L) {
    EnvironmentCall call(L, "ShadingEnvironment.array_elements");
    lua_pushinteger(L, lua_Integer(call.environment->array_elements(call.name(2))));
    return 1;
}

// The array accessors: elements of 4, 8 or 12 bytes, a raising index check first.
template <u32 Floats> int set_array(lua_State* L, const char* function) {
    EnvironmentCall call(L, function);
    u32 name = call.name(2);
    u32 index = call.element(3, name);
    f32 v[3] = {};
    if constexpr (Floats == 1) {
        v[0] = call.number(4);
    } else {
        Vector3 value = call.math.vector3(4);
        v[0] = value.x, v[1] = value.y, v[2] = value.z;
    }
    // Byte size and float count go together: Floats of 2 passes 8 and 2, which leaves the script's
    // z out of the count.
    call.environment->set_array_element(name, index, 4 * Floats, v, Floats);
    return 0;
}

template <u32 Floats> int get_array(lua_State* L, const char* function) {
    EnvironmentCall call(L, function);
    u32 name = call.name(2);
    u32 index = call.element(3, name);
    f32 v[3] = {};
    call.environment->array_element(name, index, 4 * Floats, v, Floats);
    if constexpr (Floats == 1)
        return call.math.push(v[0]);
    else
        return call.push_vector(v);
}

int set_array_scalar(lua_State* L) {
    return set_array<1>(L, "ShadingEnvironment.set_array_scalar");
}
int set_array_vector2(lua_State* L) {
    return set_array<2>(L, "ShadingEnvironment.set_array_vector2");
}
int set_array_vector3(lua_State* L) {
    return set_array<3>(L, "ShadingEnvironment.set_array_vector3");
}
int array_scalar(lua_State* L) {
    return get_array<1>(L, "ShadingEnvironment.array_scalar");
}
int array_vector2(lua_State* L) {
    return get_array<2>(L, "ShadingEnvironment.array_vector2");
}
int array_vector3(lua_State* L) {
    return get_array<3>(L, "ShadingEnvironment.array_vector3");
}

// Scripts reach a function through its row here. The row's name and the full name given to
// EnvironmentCall are separate texts, so a rename has to change both.
constexpr MathFunction environment_functions[] = {
    {"material", material},
    {"update", update},
    {"blend", blend},
    {"apply", apply},
    {"set_scalar", set_scalar},
    {"set_vector2", set_vector2},
    {"set_vector3", set_vector3},
    {"set_vector4", set_vector4},
    {"scalar", scalar},
    {"vector2", vector2},
    {"vector3", vector3},
    {"array_elements", array_elements},
    {"set_array_scalar", set_array_scalar},
    {"set_array_vector2", set_array_vector2},
    {"set_array_vector3", set_array_vector3},
    {"array_scalar", array_scalar},
    {"array_vector2", array_vector2},
    {"array_vector3", array_vector3},
};

} // namespace

void register_shading_environment_script_api(LuaEnvironment& environment) {
    register_math_functions(environment, "ShadingEnvironment", environment_functions);
}

} // namespace korvalin
