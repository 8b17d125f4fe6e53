// Math: oriented-box tests, box merging, random numbers and validity tests, and the registrar of
// all math tables. A box is a pose matrix (its axes and its centre) and a vector of half extents
// along those axes.
#include "foundation/math/math_values.h"
#include "foundation/math/random.h"
#include "script/math/math_arguments.h"
#include "script/math/math_tables.h"

#include <algorithm>

namespace korvalin {

namespace {

using namespace math;

// Corner j of a box in its own frame: bit 0 of j picks +x, bit 1 +y, bit 2 +z.
Vector3 corner(const Vector3& half_extents, i32 j) {
    return {j & 1 ? half_extents.x : -half_extents.x, j & 2 ? half_extents.y : -half_extents.y,
            j & 4 ? half_extents.z : -half_extents.z};
}

// The distance along dir, in units of its length, at which the ray enters the box; the exit
// distance when it starts inside; -1 when it misses.
int math_ray_box_intersection(lua_State* L) {
    MathArguments arguments(L, "Math.ray_box_intersection");
    Vector3 from = arguments.vector3(1), dir = arguments.vector3(2);
    Matrix4x4 inverse = Matrix4x4::inverse(arguments.matrix4x4(3));
    Vector3 e = arguments.vector3(4);
    Vector3 o = transform_point(inverse, from), d = transform_vector(inverse, dir);
    const f32 origin[] = {o.x, o.y, o.z}, direction[] = {d.x, d.y, d.z}, extent[] = {e.x, e.y, e.z};
    f32 near = -largest_valid_float, far = largest_valid_float;
    for (i32 i = 0; i < 3; ++i) {
        if (direction[i] > -1e-6f && direction[i] < 1e-6f) {
            // Parallel to this pair of faces: outside them it can never enter.
            if (origin[i] < -extent[i] || origin[i] > extent[i])
                return arguments.push(-1.0f);
            continue;
        }
        f32 reciprocal = 1 / direction[i];
        f32 t1 = (-extent[i] - origin[i]) * reciprocal, t2 = (extent[i] - origin[i]) * reciprocal;
        near = std::max(near, std::min(t1, t2));
        far = std::min(far, std::max(t1, t2));
    }
    if (near > far || far < 0)
        return arguments.push(-1.0f);
    return arguments.push(near >= 0 ? near : far);
}

// A point on a face is outside.
int math_point_in_box(lua_State* L) {
    MathArguments arguments(L, "Math.point_in_box");
    Vector3 p = arguments.vector3(1);
    Vector3 q = transform_point(Matrix4x4::inverse(arguments.matrix4x4(2)), p);
    Vector3 e = arguments.vector3(3);
    return arguments.push_boolean(-e.x < q.x && q.x < e.x && -e.y < q.y && q.y < e.y &&
                                  -e.z < q.z && q.z < e.z);
}

// Planes are (normal, distance) pairs from argument 3 on; a final unpaired normal is ignored. The
// box is in the frustum only when every corner lies on the non-positive side of every plane.
int math_box_in_frustum(lua_State* L) {
    MathArguments arguments(L, "Math.box_in_frustum");
    Matrix4x4 pose = arguments.matrix4x4(1);
    Vector3 e = arguments.vector3(2);
    Vector3 corners[8];
    for (i32 j = 0; j < 8; ++j)
        corners[j] = transform_point(pose, corner(e, j));
    bool inside = true;
    // Every plane is read, so that a wrong argument is reported even after the answer is known.
    for (i32 k = 3; k < arguments.count(); k += 2) {
        Vector3 normal = arguments.vector3(k);
        f32 distance = arguments.number(k + 1);
        for (i32 j = 0; j < 8 && inside; ++j)
            inside = !(dot(normal, corners[j]) - distance > 0);
    }
    return arguments.push_boolean(inside);
}

// The smallest box in the orientation of the first that holds every corner of every box given.
int math_merge_boxes(lua_State* L) {
    MathArguments arguments(L, "Math.merge_boxes");
    i32 pairs = arguments.count() / 2;
    if (pairs < 1)
        return luaL_error(L,
                          "Math.merge_boxes: needs a pose and its half extents, got %d "
                          "argument(s)",
                          arguments.count());
    Matrix4x4 first = arguments.matrix4x4(1);
    Matrix4x4 to_first = Matrix4x4::inverse(first);
    Vector3 lo{largest_valid_float, largest_valid_float, largest_valid_float};
    Vector3 hi = scale(lo, -1);
    for (i32 k = 0; k < pairs; ++k) {
        Matrix4x4 pose = arguments.matrix4x4(2 * k + 1);
        Vector3 e = arguments.vector3(2 * k + 2);
        for (i32 j = 0; j < 8; ++j) {
            Vector3 c = transform_point(to_first, transform_point(pose, corner(e, j)));
            lo = {std::min(lo.x, c.x), std::min(lo.y, c.y), std::min(lo.z, c.z)};
            hi = {std::max(hi.x, c.x), std::max(hi.y, c.y), std::max(hi.z, c.z)};
        }
    }
    Matrix4x4 merged = first;
    set_row(merged, 3, transform_point(first, scale(add(lo, hi), 0.5f)));
    arguments.push(merged);
    return 1 + arguments.push(scale(subtract(hi, lo), 0.5f));
}

// The optional arguments of the random functions, read before the state advances.
struct RandomRange {
    i32 count;
    f64 first, second;
};

RandomRange random_range(const MathArguments& arguments, i32 first) {
    RandomRange range{std::max(arguments.count() - first + 1, 0), 0, 0};
    if (range.count >= 1)
        range.first = f64(lua_tointeger(arguments.L, first));
    if (range.count >= 2)
        range.second = f64(lua_tointeger(arguments.L, first + 1));
    return range;
}

// No range: [0, 1] in single precision. One number n: an integer from 1 to n. Two or more: an
// integer from the first to the second; further arguments are ignored.
f32 math_random_value(u32 state, const RandomRange& range) {
    if (range.count == 0)
        return f32(state) * 0x1p-32f;
    f64 unit = f64(state) * 0x1p-32;
    f64 value = range.count == 1
                    ? std::floor(range.first * unit + 1)
                    : std::floor((range.second - range.first + 1) * unit + range.first);
    // Through a 32-bit integer, as the range functions always were.
    value = std::clamp(value, -2147483648.0, 2147483647.0);
    return f32(i32(value));
}

int math_random(lua_State* L) {
    MathArguments arguments(L, "Math.random");
    RandomRange range = random_range(arguments, 1);
    return arguments.push(math_random_value(global_random(), range));
}

// Steps the script's own seed and returns it (as a signed 32-bit integer) with the value; the
// engine's generator is left alone, so a script can keep reproducible sequences.
int math_next_random(lua_State* L) {
    MathArguments arguments(L, "Math.next_random");
    u32 state = u32(lua_tointeger(L, 1));
    RandomRange range = random_range(arguments, 2);
    state = state * 1664525u + 1013904223u;
    lua_pushinteger(L, i32(state));
    return 1 + arguments.push(math_random_value(state, range));
}

int math_is_valid(lua_State* L) {
    MathArguments arguments(L, "Math.is_valid");
    bool valid = true;
    for (i32 i = 1; i <= arguments.count() && valid; ++i)
        valid = is_valid_float(arguments.number(i));
    return arguments.push_boolean(valid);
}

constexpr MathFunction math_functions[] = {
    {"ray_box_intersection", math_ray_box_intersection},
    {"point_in_box", math_point_in_box},
    {"box_in_frustum", math_box_in_frustum},
    {"merge_boxes", math_merge_boxes},
    {"random", math_random},
    {"next_random", math_next_random},
    {"is_valid", math_is_valid},
};

} // namespace

void register_math_table(LuaEnvironment& environment) {
    register_math_functions(environment, "Math", math_functions);
}

void register_math_tables(LuaEnvironment& environment) {
    register_vector3_tables(environment);
    register_quaternion_tables(environment);
    register_matrix4x4_tables(environment);
    register_math_table(environment);
}

} // namespace korvalin
