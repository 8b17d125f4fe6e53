// Vector3, Vector3Box and LightUserData. x is right, y forward and z up; cross products are
// right-handed, so cross(right, forward) = up.
#include "foundation/math/math_values.h"
#include "script/math/math_arguments.h"
#include "script/math/math_tables.h"

#include <algorithm>
#include <cstdio>

namespace korvalin {

namespace {

using namespace math;

// Gives Lua scripts vector arithmetic as named functions, as operators on light userdata, and as
// boxes that keep a copy of three floats. Named functions read vectors into values and push new
// ones, apart from the set_ functions, which write through a pointer to the floats of argument 1.
// Indexing a vector and indexing a box both end in the same two component helpers, which read or
// write one of the three floats by key. The operators live in the LightUserData table, which
// register_vector3_tables fills before making it the metatable of light userdata.
constexpr const char* box_table = vector3_box_table;
constexpr size_t box_size = 3 * sizeof(f32);

// Together with store this fixes the order x, y, z in memory, which component_of_key relies on for
// its indices 0 to 2.
Vector3 load(const f32* floats) {
    return {floats[0], floats[1], floats[2]};
}

void store(f32* floats, const Vector3& v) {
    floats[0] = v.x;
    floats[1] = v.y;
    floats[2] = v.z;
}

// The component a key names: the first character of a string ('x', 'y', 'z'), or a number cut
// to an integer (1, 2, 3); -1 for anything else.
i32 component_of_key(lua_State* L, i32 key) {
    switch (lua_type(L, key)) {
    case LUA_TSTRING: {
        // Later characters are ignored, so "x" and "xy" name the same component. The type has been
        // tested by now, which matters because lua_tostring would turn a number on the stack into
        // a string.
        char first = lua_tostring(L, key)[0];
        return first == 'x' ? 0 : first == 'y' ? 1 : first == 'z' ? 2 : -1;
    }
    case LUA_TNUMBER: {
        lua_Integer n = lua_tointeger(L, key);
        // A key of 2.7 is cut to 2 and gives component 1. The string "2" does not come here: it is
        // judged by its first character and gives -1.
        return n >= 1 && n <= 3 ? i32(n - 1) : -1;
    }
    default:
        return -1;
    }
}

// An unknown key reads as nil and raises no error, so a misspelt name in a script shows up only
// where the nil is used.
int vector3_index_component(lua_State* L, const f32* floats, i32 key) {
    i32 component = component_of_key(L, key);
    if (component < 0)
        lua_pushnil(L);
    else
        lua_pushnumber(L, floats[component]);
    return 1;
}

// Any other key changes nothing and is no error.
int vector3_newindex_component(lua_State* L, f32* floats, i32 key, i32 value) {
    i32 component = component_of_key(L, key);
    if (component >= 0)
        floats[component] = f32(lua_tonumber(L, value));
    return 0;
}

// Called through __call with the table as argument 1, so x, y and z are arguments 2 to 4.
int vector3_new(lua_State* L) {
    MathArguments arguments(L, "Vector3", 1);
    return arguments.push(Vector3{arguments.number(2), arguments.number(3), arguments.number(4)});
}

int vector3_add(lua_State* L) {
    MathArguments arguments(L, "Vector3.add");
    return arguments.push(add(arguments.vector3(1), arguments.vector3(2)));
}

int vector3_subtract(lua_State* L) {
    MathArguments arguments(L, "Vector3.subtract");
    return arguments.push(subtract(arguments.vector3(1), arguments.vector3(2)));
}

// Takes the vector first and the number second; the * operator, light_userdata_mul, accepts either
// order.
int vector3_multiply(lua_State* L) {
    MathArguments arguments(L, "Vector3.multiply");
    return arguments.push(scale(arguments.vector3(1), arguments.number(2)));
}

// Multiplies by the reciprocal, so results can differ in the last bit from a true division.
// Dividing (2, 0, 0) by 0 gives (infinity, NaN, NaN), since 0 * infinity is NaN. This is also the
// / operator.
int vector3_divide(lua_State* L) {
    MathArguments arguments(L, "Vector3.divide");
    Vector3 v = arguments.vector3(1);
    return arguments.push(scale(v, 1 / arguments.number(2)));
}

int vector3_multiply_elements(lua_State* L) {
    MathArguments arguments(L, "Vector3.multiply_elements");
    Vector3 a = arguments.vector3(1), b = arguments.vector3(2);
    return arguments.push(Vector3{a.x * b.x, a.y * b.y, a.z * b.z});
}

// Divides each component on its own, so a zero in b spoils only that component: infinity or, for 0
// / 0, NaN.
int vector3_divide_elements(lua_State* L) {
    MathArguments arguments(L, "Vector3.divide_elements");
    Vector3 a = arguments.vector3(1), b = arguments.vector3(2);
    return arguments.push(Vector3{a.x / b.x, a.y / b.y, a.z / b.z});
}

// Scripts need this instead of ==, because Lua compares light userdata by pointer and calls no
// metamethod for it. The comparison is exact; 0 equals -0 and NaN equals nothing.
int vector3_equal(lua_State* L) {
    MathArguments arguments(L, "Vector3.equal");
    Vector3 a = arguments.vector3(1), b = arguments.vector3(2);
    return arguments.push_boolean(a.x == b.x && a.y == b.y && a.z == b.z);
}

int vector3_to_string(lua_State* L) {
    MathArguments arguments(L, "Vector3.to_string");
    Vector3 v = arguments.vector3(1);
    // Three numbers of at most 15 characters with separators, brackets and the terminator need 52
    // bytes.
    char text[96];
    std::snprintf(text, sizeof text, "(%.9g, %.9g, %.9g)", v.x, v.y, v.z);
    lua_pushstring(L, text);
    return 1;
}

// One body for the fixed directions, so right and x_axis are the same function. X, Y and Z being
// compile-time constants is what lets the braces convert them to floats without a narrowing error.
template <i32 X, i32 Y, i32 Z> int vector3_constant(lua_State* L) {
    return MathArguments(L, "Vector3").push(Vector3{X, Y, Z});
}

// Axis numbers start at 1, so 2 gives (0, 1, 0). Any other number matches none of the tests and
// gives the zero vector.
int vector3_base(lua_State* L) {
    MathArguments arguments(L, "Vector3.base");
    lua_Integer i = lua_tointeger(L, 1);
    return arguments.push(
        Vector3{i == 1 ? 1.0f : 0.0f, i == 2 ? 1.0f : 0.0f, i == 3 ? 1.0f : 0.0f});
}

// Scripts count components from 1, the array from 0, hence the - 1.
int vector3_element(lua_State* L) {
    MathArguments arguments(L, "Vector3.element");
    const f32* v = arguments.vector3_floats(1);
    return arguments.push(v[arguments.position(2, 3) - 1]);
}

constexpr const char* component_names[] = {"Vector3.x", "Vector3.y", "Vector3.z"};
// Both name lists are indexed by the zero-based C of the templates below, so their order is x, y,
// z.
constexpr const char* set_component_names[] = {"Vector3.set_x", "Vector3.set_y", "Vector3.set_z"};

template <i32 C> int vector3_component(lua_State* L) {
    MathArguments arguments(L, component_names[C]);
    return arguments.push(arguments.vector3_floats(1)[C]);
}

// Writes into the floats of argument 1, so the script's own vector changes and nothing is
// returned.
int vector3_set_element(lua_State* L) {
    MathArguments arguments(L, "Vector3.set_element");
    f32* v = arguments.vector3_floats(1);
    v[arguments.position(2, 3) - 1] = arguments.number(3);
    return 0;
}

template <i32 C> int vector3_set_component(lua_State* L) {
    MathArguments arguments(L, set_component_names[C]);
    arguments.vector3_floats(1)[C] = arguments.number(2);
    return 0;
}

// Replaces the three components of an existing vector in place, where Vector3(x, y, z) would push
// a new one.
int vector3_set_xyz(lua_State* L) {
    MathArguments arguments(L, "Vector3.set_xyz");
    store(arguments.vector3_floats(1),
          {arguments.number(2), arguments.number(3), arguments.number(4)});
    return 0;
}

int vector3_length(lua_State* L) {
    MathArguments arguments(L, "Vector3.length");
    return arguments.push(length(arguments.vector3(1)));
}

// A zero vector has no direction and comes back as zero, not as NaN.
int vector3_normalize(lua_State* L) {
    MathArguments arguments(L, "Vector3.normalize");
    return arguments.push(normalize_or_zero(arguments.vector3(1)));
}

int vector3_dot(lua_State* L) {
    MathArguments arguments(L, "Vector3.dot");
    return arguments.push(dot(arguments.vector3(1), arguments.vector3(2)));
}

int vector3_cross(lua_State* L) {
    MathArguments arguments(L, "Vector3.cross");
    return arguments.push(cross(arguments.vector3(1), arguments.vector3(2)));
}

int vector3_distance(lua_State* L) {
    MathArguments arguments(L, "Vector3.distance");
    return arguments.push(length(subtract(arguments.vector3(1), arguments.vector3(2))));
}

// Leaves out the square root, which is enough for comparing distances as long as the limit is
// squared too: a difference of (3, 4, 0) gives 25, to be compared with 5 * 5.
int vector3_distance_squared(lua_State* L) {
    MathArguments arguments(L, "Vector3.distance_squared");
    Vector3 d = subtract(arguments.vector3(1), arguments.vector3(2));
    return arguments.push(dot(d, d));
}

// Two axes perpendicular to v, which is used as given (not normalised): the first starts from
// whichever of x and z is further from v, so it never starts parallel to it.
int vector3_make_axes(lua_State* L) {
    MathArguments arguments(L, "Vector3.make_axes");
    Vector3 v = arguments.vector3(1);
    // Both choices are perpendicular to v by construction: the first is v cross x, the second z
    // cross v. The 0.5 is compared with v.z as given, so it is meant for a v of about unit length.
    Vector3 r = v.z <= -0.5f || v.z >= 0.5f ? Vector3{0, v.z, -v.y} : Vector3{-v.y, v.x, 0};
    // The subtraction removes what rounding left of v in r. For v = (0, 0, 1) r is (0, 1, 0) and
    // the second axis (-1, 0, 0).
    r = normalize_or_zero(subtract(r, scale(v, dot(v, r))));
    arguments.push(r);
    // r has unit length and is perpendicular to v, so the second axis is as long as v: for (0, 0,
    // 2) it is (-2, 0, 0).
    return 1 + arguments.push(cross(v, r));
}

// t is not clamped, so values outside 0 to 1 extrapolate. With the weights 1 - t and t, t = 1
// gives b itself for finite vectors.
int vector3_lerp(lua_State* L) {
    MathArguments arguments(L, "Vector3.lerp");
    Vector3 a = arguments.vector3(1), b = arguments.vector3(2);
    f32 t = arguments.number(3);
    return arguments.push(add(scale(a, 1 - t), scale(b, t)));
}

// Works per component, so the result can mix a and b. std::min keeps its first argument unless the
// second is smaller, so a NaN in a stays and a NaN in b is passed over.
int vector3_min(lua_State* L) {
    MathArguments arguments(L, "Vector3.min");
    Vector3 a = arguments.vector3(1), b = arguments.vector3(2);
    return arguments.push(Vector3{std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)});
}

// Treats NaN as vector3_min does: one in a is kept, one in b is ignored.
int vector3_max(lua_State* L) {
    MathArguments arguments(L, "Vector3.max");
    Vector3 a = arguments.vector3(1), b = arguments.vector3(2);
    return arguments.push(Vector3{std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)});
}

int vector3_is_valid(lua_State* L) {
    MathArguments arguments(L, "Vector3.is_valid");
    Vector3 v = arguments.vector3(1);
    return arguments.push_boolean(is_valid_float(v.x) && is_valid_float(v.y) &&
                                  is_valid_float(v.z));
}

int vector3_to_elements(lua_State* L) {
    MathArguments arguments(L, "Vector3.to_elements");
    Vector3 v = arguments.vector3(1);
    arguments.push(v.x);
    arguments.push(v.y);
    // x and y are already on the stack, and the last push counts itself, which makes 3 results.
    return 2 + arguments.push(v.z);
}

int vector3_length_squared(lua_State* L) {
    MathArguments arguments(L, "Vector3.length_squared");
    Vector3 v = arguments.vector3(1);
    return arguments.push(dot(v, v));
}

// The full three-dimensional angle between a and b, signed by the turn from a to b seen from +z;
// 0 when that turn has no side (parallel or opposite in the xy plane).
int vector3_angle_z(lua_State* L) {
    MathArguments arguments(L, "Vector3.angle_z");
    Vector3 a = normalize_or_zero(arguments.vector3(1));
    Vector3 b = normalize_or_zero(arguments.vector3(2));
    // Rounding can take the dot product of two unit vectors slightly past 1, where acos would give
    // NaN.
    f32 c = std::clamp(dot(a, b), -1.0f, 1.0f);
    // The z component of cross(a, b). From forward (0, 1, 0) to left (-1, 0, 0) it is 0 * 0 - 1 *
    // -1 = 1, so a turn to the left is positive and gives pi / 2.
    f32 s = a.x * b.y - a.y * b.x;
    f32 sign = s > 0 ? 1.0f : s < 0 ? -1.0f : 0.0f;
    return arguments.push(std::acos(c) * sign);
}

// The base of the four xy functions, which ignore height: (3, 4, 12) gives 25, and length_xy then
// gives 5.
f32 length_xy_squared(const Vector3& v) {
    return v.x * v.x + v.y * v.y;
}

int vector3_distance_xy(lua_State* L) {
    MathArguments arguments(L, "Vector3.distance_xy");
    return arguments.push(
        std::sqrt(length_xy_squared(subtract(arguments.vector3(1), arguments.vector3(2)))));
}

int vector3_distance_xy_squared(lua_State* L) {
    MathArguments arguments(L, "Vector3.distance_xy_squared");
    return arguments.push(length_xy_squared(subtract(arguments.vector3(1), arguments.vector3(2))));
}

int vector3_length_xy(lua_State* L) {
    MathArguments arguments(L, "Vector3.length_xy");
    return arguments.push(std::sqrt(length_xy_squared(arguments.vector3(1))));
}

int vector3_length_xy_squared(lua_State* L) {
    MathArguments arguments(L, "Vector3.length_xy_squared");
    return arguments.push(length_xy_squared(arguments.vector3(1)));
}

// The box's value from the arguments after first - 1: one vector or three numbers; any other
// count of numbers is the zero vector.
Vector3 box_value(const MathArguments& arguments, i32 first) {
    // first is 2 for both callers, since argument 1 is the called table or the box. box:store(x,
    // y, z) has count 4, so 4 - 2 + 1 = 3 values.
    switch (arguments.count() - first + 1) {
    case 1:
        // A single number is not a vector, so Vector3Box(5) holds zero and never reaches
        // arguments.vector3.
        if (lua_type(arguments.L, first) == LUA_TNUMBER)
            return {0, 0, 0};
        return arguments.vector3(first);
    case 3:
        return {arguments.number(first), arguments.number(first + 1), arguments.number(first + 2)};
    default:
        return {0, 0, 0};
    }
}

int vector3_box_new(lua_State* L) {
    MathArguments arguments(L, box_table, 1);
    // The value is read before push_box adds the box to the stack, so the box cannot be counted as
    // an argument.
    Vector3 value = box_value(arguments, 2);
    store(arguments.push_box(box_table, box_size), value);
    return 1;
}

int vector3_box_index(lua_State* L) {
    MathArguments arguments(L, "Vector3Box.__index");
    const f32* box = arguments.box_floats(1, box_table, box_size);
    // Longer names are the table's functions, so that box:store(...) and box:unbox() work.
    if (lua_type(L, 2) == LUA_TSTRING && lua_objlen(L, 2) > 1) {
        // The box's metatable is also the table of its functions. The raw lookup reads it directly
        // and does not go through __index again; a name that is not there gives nil. The metatable
        // left below the result does no harm, because Lua takes only the topmost value.
        lua_getmetatable(L, 1);
        lua_pushvalue(L, 2);
        lua_rawget(L, -2);
        return 1;
    }
    return vector3_index_component(L, box, 2);
}

// Lua passes the box, the key and the new value as arguments 1, 2 and 3.
int vector3_box_newindex(lua_State* L) {
    MathArguments arguments(L, "Vector3Box.__newindex");
    return vector3_newindex_component(L, arguments.box_floats(1, box_table, box_size), 2, 3);
}

// Makes #box give 3, so scripts can loop over the components by number.
int vector3_box_len(lua_State* L) {
    lua_pushinteger(L, 3);
    return 1;
}

// With no value after the box, box_value gives the zero vector, so box:store() clears the box.
int vector3_box_store(lua_State* L) {
    MathArguments arguments(L, "Vector3Box.store");
    f32* box = arguments.box_floats(1, box_table, box_size);
    store(box, box_value(arguments, 2));
    return 0;
}

int vector3_box_unbox(lua_State* L) {
    MathArguments arguments(L, "Vector3Box.unbox");
    return arguments.push(load(arguments.box_floats(1, box_table, box_size)));
}

// Negation flips the sign bits, so 0 becomes -0.
int light_userdata_unm(lua_State* L) {
    MathArguments arguments(L, "LightUserData.__unm");
    Vector3 v = arguments.vector3(1);
    return arguments.push(Vector3{-v.x, -v.y, -v.z});
}

// s * v or v * s. A second operand that is no number scales by 0, so v * w of two vectors is
// the zero vector.
int light_userdata_mul(lua_State* L) {
    MathArguments arguments(L, "LightUserData.__mul");
    // Lua passes operands in the order they are written, so the number comes first in 2 * v and
    // second in v * 2.
    if (lua_type(L, 1) == LUA_TNUMBER)
        return arguments.push(scale(arguments.vector3(2), arguments.number(1)));
    return arguments.push(scale(arguments.vector3(1), arguments.number(2)));
}

// Has no branch for longer names, unlike the box: v.x works, but Vector3 functions are not found
// through a vector, and v.length is nil.
int light_userdata_index(lua_State* L) {
    MathArguments arguments(L, "LightUserData.__index");
    return vector3_index_component(L, arguments.vector3_floats(1), 2);
}

// Lets scripts write v.x = 1, which changes the floats of the vector itself, so code holding the
// same pointer sees the new value.
int light_userdata_newindex(lua_State* L) {
    MathArguments arguments(L, "LightUserData.__newindex");
    return vector3_newindex_component(L, arguments.vector3_floats(1), 2, 3);
}

// Direction names and axis names share instances of vector3_constant, which keeps right, forward
// and up in step with x, y and z.
constexpr MathFunction vector3_functions[] = {
    {"add", vector3_add},
    {"subtract", vector3_subtract},
    {"multiply", vector3_multiply},
    {"divide", vector3_divide},
    {"multiply_elements", vector3_multiply_elements},
    {"divide_elements", vector3_divide_elements},
    {"equal", vector3_equal},
    {"to_string", vector3_to_string},
    {"zero", vector3_constant<0, 0, 0>},
    {"base", vector3_base},
    {"right", vector3_constant<1, 0, 0>},
    {"forward", vector3_constant<0, 1, 0>},
    {"up", vector3_constant<0, 0, 1>},
    {"left", vector3_constant<-1, 0, 0>},
    {"backward", vector3_constant<0, -1, 0>},
    {"down", vector3_constant<0, 0, -1>},
    {"x_axis", vector3_constant<1, 0, 0>},
    {"y_axis", vector3_constant<0, 1, 0>},
    {"z_axis", vector3_constant<0, 0, 1>},
    {"element", vector3_element},
    {"x", vector3_component<0>},
    {"y", vector3_component<1>},
    {"z", vector3_component<2>},
    {"set_element", vector3_set_element},
    {"set_x", vector3_set_component<0>},
    {"set_y", vector3_set_component<1>},
    {"set_z", vector3_set_component<2>},
    {"set_xyz", vector3_set_xyz},
    {"length", vector3_length},
    {"normalize", vector3_normalize},
    {"dot", vector3_dot},
    {"cross", vector3_cross},
    {"distance", vector3_distance},
    {"distance_squared", vector3_distance_squared},
    {"make_axes", vector3_make_axes},
    {"lerp", vector3_lerp},
    {"min", vector3_min},
    {"max", vector3_max},
    {"is_valid", vector3_is_valid},
    {"to_elements", vector3_to_elements},
    {"length_squared", vector3_length_squared},
    {"angle_z", vector3_angle_z},
    {"distance_xy", vector3_distance_xy},
    {"distance_xy_squared", vector3_distance_xy_squared},
    {"length_xy", vector3_length_xy},
    {"length_xy_squared", vector3_length_xy_squared},
};

// The metamethods sit beside the ordinary functions because one table serves as both, which
// vector3_box_index depends on when it looks up a name.
constexpr MathFunction box_functions[] = {
    {"__index", vector3_box_index}, {"__newindex", vector3_box_newindex},
    {"__len", vector3_box_len},     {"store", vector3_box_store},
    {"unbox", vector3_box_unbox},
};

// The operators of every light userdata; add, subtract and divide are Vector3's own functions.
constexpr MathFunction light_userdata_functions[] = {
    {"__add", vector3_add},
    {"__sub", vector3_subtract},
    {"__unm", light_userdata_unm},
    {"__mul", light_userdata_mul},
    {"__div", vector3_divide},
    {"__index", light_userdata_index},
    {"__newindex", light_userdata_newindex},
};

} // namespace

void register_vector3_tables(LuaEnvironment& environment) {
    environment.register_metatable_function("Vector3", "__call", vector3_new);
    register_math_functions(environment, "Vector3", vector3_functions);
    environment.register_metatable_function(box_table, "__call", vector3_box_new);
    register_math_functions(environment, box_table, box_functions);
    register_math_functions(environment, "LightUserData", light_userdata_functions);
    // Lua keeps a single metatable for light userdata, so the operators apply to any light
    // userdata a script holds, not just to vectors. It is set last, once the table has its
    // functions.
    environment.set_light_userdata_metatable("LightUserData");
}

} // namespace korvalin
