// Color: colours for the script API as quaternion temporaries holding (alpha, red, green, blue)
// on a 0 to 255 scale, never clamped while they are made and combined; they are packed only where
// they are drawn (renderer/core/colour_packing.h).
#include "render_objects/render_objects_script_api.h"
#include "script/lua_environment.h"
#include "script/math/math_arguments.h"
#include "script/script_temporaries.h"
#include "script/script_type_tag.h"

namespace korvalin {

namespace {

// Lets to_normalized_rgba multiply instead of divide: 51 becomes about 0.2.
constexpr f32 one_255th = 0.003921569f;

// A colour or quaternion where numbers may also stand: a live quaternion temporary.
bool is_quaternion(lua_State* L, i32 index) {
    // The type is tested first, so a number or an absent argument gives false before any pointer
    // is looked at.
    return lua_type(L, index) == LUA_TLIGHTUSERDATA &&
           temporary_tag(L, lua_touserdata(L, index)) == script_type_tag::quaternion;
}

// Runs as the table's __call, so argument 1 is the Color table itself and the components start at
// 2. Color(10, 20, 30) therefore counts four arguments and gives (255, 10, 20, 30), while
// Color(128, 10, 20, 30) counts five and is read alpha first.
int color_new(lua_State* L) {
    MathArguments arguments(L, "Color", 1);
    if (arguments.count() < 5)
        return arguments.push(Quaternion{255.0f, arguments.number(2), arguments.number(3),
                                         arguments.number(4)});
    return arguments.push(Quaternion{arguments.number(2), arguments.number(3),
                                     arguments.number(4), arguments.number(5)});
}

// The input has alpha last and the result has it first. The quaternion (1, 0.5, 0, 1) becomes
// (255, 255, 127.5, 0): opaque, full red, half green, no blue.
int color_from_normalized_rgba(lua_State* L) {
    MathArguments arguments(L, "Color.from_normalized_rgba");
    if (is_quaternion(L, 1)) {
        Quaternion q = arguments.quaternion(1);
        return arguments.push(Quaternion{255.0f * q.w, 255.0f * q.x, 255.0f * q.y, 255.0f * q.z});
    }
    f32 alpha = arguments.count() >= 4 ? 255.0f * arguments.number(4) : 255.0f;
    return arguments.push(Quaternion{alpha, 255.0f * arguments.number(1),
                                     255.0f * arguments.number(2), 255.0f * arguments.number(3)});
}

// Moves alpha from first to last while scaling: (255, 51, 0, 255) becomes about (0.2, 0, 1, 1).
int color_to_normalized_rgba(lua_State* L) {
    MathArguments arguments(L, "Color.to_normalized_rgba");
    Quaternion c = arguments.quaternion(1);
    return arguments.push(Quaternion{c.y * one_255th, c.z * one_255th, c.w * one_255th,
                                     c.x * one_255th});
}

// The second operand holds plain factors, not values to be divided by 255, so two full channels
// multiplied give 65025. With numbers, (255, 200, 100, 50) times 1, 0.5 gives (255, 100, 100, 50),
// since channels without a factor keep their value.
int color_multiply(lua_State* L) {
    MathArguments arguments(L, "Color.multiply");
    Quaternion c = arguments.quaternion(1);
    if (is_quaternion(L, 2)) {
        Quaternion o = arguments.quaternion(2);
        return arguments.push(Quaternion{c.x * o.x, c.y * o.y, c.z * o.z, c.w * o.w});
    }
    // Alpha first, then red, green and blue, as far as numbers are given.
    f32* components[4] = {&c.x, &c.y, &c.z, &c.w};
    // The colour itself is not a factor. With nothing after it the loop does not run and an equal
    // colour is returned; factors beyond the fourth are ignored.
    i32 numbers = arguments.count() - 1;
    for (i32 i = 0; i < numbers && i < 4; ++i)
        *components[i] *= arguments.number(2 + i);
    return arguments.push(c);
}

// t is not limited to 0 to 1: it gives a at 0, b at 1 and goes past b above that, so a channel
// from 100 to 200 at t = 1.5 reaches 250.
int color_lerp(lua_State* L) {
    MathArguments arguments(L, "Color.lerp");
    Quaternion a = arguments.quaternion(1);
    Quaternion b = arguments.quaternion(2);
    f32 t = arguments.number(3);
    return arguments.push(Quaternion{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t,
                                     a.z + (b.z - a.z) * t, a.w + (b.w - a.w) * t});
}

// The optional argument is alpha on the 0 to 255 scale, as in color_black; the other channels are
// fixed.
int color_white(lua_State* L) {
    MathArguments arguments(L, "Color.white");
    f32 alpha = arguments.count() >= 1 ? arguments.number(1) : 255.0f;
    return arguments.push(Quaternion{alpha, 255.0f, 255.0f, 255.0f});
}

int color_black(lua_State* L) {
    MathArguments arguments(L, "Color.black");
    f32 alpha = arguments.count() >= 1 ? arguments.number(1) : 255.0f;
    return arguments.push(Quaternion{alpha, 0.0f, 0.0f, 0.0f});
}

// The component accessors, one record each, which their functions get as their upvalue.
struct Component {
    // Full names, because color_get and color_set pass them as they are to the error messages;
    // registration skips the table part.
    const char* getter;
    const char* setter;
    f32 Quaternion::*field;
};

constexpr Component components[] = {
    {"Color.get_a", "Color.set_a", &Quaternion::x},
    {"Color.get_r", "Color.set_r", &Quaternion::y},
    {"Color.get_g", "Color.set_g", &Quaternion::z},
    {"Color.get_b", "Color.set_b", &Quaternion::w},
};

const Component& component_of_call(lua_State* L) {
    return *static_cast<const Component*>(lua_touserdata(L, lua_upvalueindex(1)));
}

int color_get(lua_State* L) {
    const Component& component = component_of_call(L);
    MathArguments arguments(L, component.getter);
    return arguments.push(arguments.quaternion(1).*component.field);
}

// Changes a local copy and pushes it as a new temporary. The colour passed in keeps its value, so
// a script has to take the result.
int color_set(lua_State* L) {
    const Component& component = component_of_call(L);
    MathArguments arguments(L, component.setter);
    Quaternion c = arguments.quaternion(1);
    c.*component.field = arguments.number(2);
    return arguments.push(c);
}

struct Binding {
    const char* name;
    lua_CFunction function;
};

constexpr Binding bindings[] = {
    {"from_normalized_rgba", color_from_normalized_rgba},
    {"to_normalized_rgba", color_to_normalized_rgba},
    {"multiply", color_multiply},
    {"lerp", color_lerp},
    {"white", color_white},
    {"black", color_black},
};

} // namespace

void register_color_script_api(LuaEnvironment& environment) {
    environment.register_table("Color");
    // Placing color_new on the metatable is what makes the table itself callable, as in Color(r,
    // g, b).
    environment.register_metatable_function("Color", "__call", color_new);
    for (const Binding& binding : bindings)
        environment.register_function_plain("Color", binding.name, binding.function);
    // sizeof counts the terminator, so the prefix is 7 - 1 = 6 characters, and "Color.get_a" is
    // registered as "get_a".
    constexpr size_t prefix = sizeof "Color." - 1;
    for (const Component& component : components) {
        void* record = const_cast<Component*>(&component);
        environment.register_function("Color", component.getter + prefix, color_get, record);
        environment.register_function("Color", component.setter + prefix, color_set, record);
    }
}

} // namespace korvalin
