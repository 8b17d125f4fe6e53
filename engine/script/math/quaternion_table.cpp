// Quaternion and QuaternionBox. Quaternions are (x, y, z, w) with w the scalar part; a product
// a b applies b first; a quaternion need not have unit length unless a function says so.
#include "foundation/math/math_values.h"
#include "foundation/math/random.h"
#include "script/math/math_arguments.h"
#include "script/math/math_tables.h"

#include <algorithm>
#include <cstdio>

namespace korvalin {

namespace {

using namespace math;

// Gives Lua scripts quaternion arithmetic through C functions that read their arguments into
// Quaternion values, compute on those copies and push the result. The exceptions are set_xyzw,
// which writes into the quaternion a script already holds, and the box functions, which copy four
// floats into or out of a box. Constructors and box functions read their values from argument 2,
// because argument 1 is the called table or the box itself. Conversions to and from matrices are
// the two functions shared with the matrix table. The look function can also draw from the
// engine's global random generator, which makes it the one function here with a side effect
// outside its arguments.
constexpr const char* box_table = quaternion_box_table;
constexpr size_t box_size = 4 * sizeof(f32);
constexpr Quaternion identity{0, 0, 0, 1};

// Undoes the rotation only for a unit quaternion; quaternion_inverse divides by the squared length
// to cover the rest.
Quaternion conjugate(const Quaternion& q) {
    return {-q.x, -q.y, -q.z, q.w};
}

// The angle is in radians and the axis is used as given. The z axis with an angle of pi gives (0,
// 0, 1, 0), but an axis of length 2 gives (0, 0, 2, 0), which is no unit quaternion, so callers
// normalise the axis first.
Quaternion axis_angle(const Vector3& axis, f32 angle) {
    f32 s = std::sin(angle / 2);
    return {axis.x * s, axis.y * s, axis.z * s, std::cos(angle / 2)};
}

// The same as axis_angle with the arguments shifted by one, since __call passes the called table
// first.
int quaternion_new(lua_State* L) {
    MathArguments arguments(L, "Quaternion", 1);
    return arguments.push(axis_angle(arguments.vector3(2), arguments.number(3)));
}

int quaternion_axis_angle(lua_State* L) {
    MathArguments arguments(L, "Quaternion.axis_angle");
    return arguments.push(axis_angle(arguments.vector3(1), arguments.number(2)));
}

// Stores the four numbers without normalising them; scripts that need a unit quaternion call
// normalize afterwards.
int quaternion_from_elements(lua_State* L) {
    MathArguments arguments(L, "Quaternion.from_elements");
    return arguments.push(Quaternion{arguments.number(1), arguments.number(2), arguments.number(3),
                                     arguments.number(4)});
}

int quaternion_to_elements(lua_State* L) {
    MathArguments arguments(L, "Quaternion.to_elements");
    Quaternion q = arguments.quaternion(1);
    arguments.push(q.x);
    arguments.push(q.y);
    arguments.push(q.z);
    // Three values are already on the stack and the last push adds its own count of 1, which makes
    // 4 results.
    return 3 + arguments.push(q.w);
}

int quaternion_identity(lua_State* L) {
    return MathArguments(L, "Quaternion.identity").push(identity);
}

// A direction from three draws of the engine's generator, each mapped to [-1, 1].
Vector3 random_direction() {
    f32 c[3];
    for (f32& value : c)
        value = 2 * (f32(global_random()) * 0x1p-32f) - 1;
    return normalize_or_zero({c[0], c[1], c[2]});
}

// The rotation whose forward axis is dir and whose up axis lies in the plane of dir and up
// (default +z). An up (nearly) parallel to dir is replaced by random directions until one is not.
int quaternion_look(lua_State* L) {
    MathArguments arguments(L, "Quaternion.look");
    Vector3 dir = arguments.vector3(1);
    Vector3 up = lua_isnoneornil(L, 2) ? Vector3{0, 0, 1} : arguments.vector3(2);
    auto is_zero = [](const Vector3& v) { return v.x == 0 && v.y == 0 && v.z == 0; };
    // A zero vector has no direction to look along, and the test comes before any normalising or
    // random draw.
    if (is_zero(dir) || is_zero(up))
        return arguments.push(identity);
    Vector3 d = normalize_or_zero(dir);
    Vector3 u = normalize_or_zero(up);
    f32 c = dot(d, u);
    // 0.99 is the cosine of about 8 degrees. In this case the roll about dir is random, so the
    // same arguments can give different results, and the draws advance the generator that other
    // code shares. A NaN in c fails both comparisons and ends the loop.
    while (c <= -0.99f || c >= 0.99f) {
        u = random_direction();
        c = dot(d, u);
    }
    // Takes away the part of u that lies along d. With d = (0, 1, 0) and u = (0, 0.6, 0.8), c is
    // 0.6 and the rest is (0, 0, 0.8), which normalises to (0, 0, 1).
    u = normalize_or_zero(subtract(u, scale(d, c)));
    return arguments.push(Quaternion::look_rotation(d, u));
}

int quaternion_multiply(lua_State* L) {
    MathArguments arguments(L, "Quaternion.multiply");
    return arguments.push(multiply(arguments.quaternion(1), arguments.quaternion(2)));
}

// Compares components, not rotations: q and -q turn a vector the same way but are not equal here.
int quaternion_equal(lua_State* L) {
    MathArguments arguments(L, "Quaternion.equal");
    Quaternion a = arguments.quaternion(1), b = arguments.quaternion(2);
    return arguments.push_boolean(a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w);
}

int quaternion_normalize(lua_State* L) {
    MathArguments arguments(L, "Quaternion.normalize");
    return arguments.push(normalize_or_identity(arguments.quaternion(1)));
}

// Below a squared length of 1e-5 the conjugate, which stays finite.
int quaternion_inverse(lua_State* L) {
    MathArguments arguments(L, "Quaternion.inverse");
    Quaternion q = arguments.quaternion(1);
    Quaternion c = conjugate(q);
    f32 n = dot(q, q);
    // The threshold is on the squared length, so it corresponds to a length of about 0.003. For
    // (0, 0, 0, 2), n is 4 and the inverse is (0, 0, 0, 0.5), whose product with q is the
    // identity.
    if (n >= 1e-5f)
        c = {c.x / n, c.y / n, c.z / n, c.w / n};
    return arguments.push(c);
}

int quaternion_conjugate(lua_State* L) {
    MathArguments arguments(L, "Quaternion.conjugate");
    return arguments.push(conjugate(arguments.quaternion(1)));
}

// For unit quaternions this is the cosine of half the angle between the two rotations, negative
// when they lie in opposite hemispheres.
int quaternion_dot(lua_State* L) {
    MathArguments arguments(L, "Quaternion.dot");
    return arguments.push(dot(arguments.quaternion(1), arguments.quaternion(2)));
}

// Uses the same blend as Matrix4x4.lerp and the close case of slerp, so the three agree for
// rotations that are near each other.
int quaternion_lerp(lua_State* L) {
    MathArguments arguments(L, "Quaternion.lerp");
    return arguments.push(
        blend(arguments.quaternion(1), arguments.quaternion(2), arguments.number(3)));
}

// Close rotations blend linearly: there sin(theta) is too near 0 to divide by.
int quaternion_slerp(lua_State* L) {
    MathArguments arguments(L, "Quaternion.slerp");
    Quaternion a = arguments.quaternion(1), b = arguments.quaternion(2);
    f32 t = arguments.number(3);
    f32 c = dot(a, b);
    // b and -b are the same rotation, and the one with the positive dot product is on the shorter
    // arc. With c = -0.8 the sign of b flips and c becomes 0.8.
    if (c < 0) {
        b = {-b.x, -b.y, -b.z, -b.w};
        c = -c;
    }
    if (c >= 0.95f)
        return arguments.push(blend(a, b, t));
    f32 theta = std::acos(std::clamp(c, -1.0f, 1.0f));
    // c is below 0.95 by now, so theta is more than about 18 degrees and sin_theta at least about
    // 0.31, well clear of a division by 0.
    f32 sin_theta = std::sin(theta);
    // For c = 0 and t = 0.5, theta is 90 degrees and both weights are sin(45 degrees) = 0.707. The
    // result is not normalised, so it has unit length only when a and b do.
    f32 wa = std::sin((1 - t) * theta) / sin_theta, wb = std::sin(t * theta) / sin_theta;
    return arguments.push(Quaternion{a.x * wa + b.x * wb, a.y * wa + b.y * wb, a.z * wa + b.z * wb,
                                     a.w * wa + b.w * wb});
}

// No hemisphere test: the blend may take the long way round.
int quaternion_lerp_wrap(lua_State* L) {
    MathArguments arguments(L, "Quaternion.lerp_wrap");
    Quaternion a = arguments.quaternion(1), b = arguments.quaternion(2);
    f32 t = arguments.number(3);
    // Opposite quaternions can cancel: (0, 0, 0, 1) and (0, 0, 0, -1) at t = 0.5 sum to zero,
    // which has no direction to normalise.
    return arguments.push(normalize_or_identity({a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t,
                                                 a.z + (b.z - a.z) * t, a.w + (b.w - a.w) * t}));
}

// Gives the same rotation in the other hemisphere, not the reverse rotation; for that use inverse
// or conjugate. The choice of sign matters to lerp_wrap and equal.
int quaternion_negate(lua_State* L) {
    MathArguments arguments(L, "Quaternion.negate");
    Quaternion q = arguments.quaternion(1);
    return arguments.push(Quaternion{-q.x, -q.y, -q.z, -q.w});
}

int quaternion_norm(lua_State* L) {
    MathArguments arguments(L, "Quaternion.norm");
    Quaternion q = arguments.quaternion(1);
    return arguments.push(std::sqrt(dot(q, q)));
}

// The axis and angle of the normalised rotation; (0, 0, 1) and 0 when it turns nothing.
int quaternion_decompose(lua_State* L) {
    MathArguments arguments(L, "Quaternion.decompose");
    Quaternion q = normalize_or_identity(arguments.quaternion(1));
    f32 s = length(Vector3{q.x, q.y, q.z});
    // s is the sine of half the angle. Near 0 the axis would come from dividing rounding noise by
    // almost nothing, hence the fixed axis further down.
    if (s >= 1e-5f) {
        arguments.push(Vector3{q.x / s, q.y / s, q.z / s});
        // atan2 stays accurate for small angles, where acos of w would not. For (0, 0, 0.7071,
        // 0.7071) it gives 2 * pi / 4 = pi / 2 about z; a negative w gives an angle above pi.
        return 1 + arguments.push(2 * std::atan2(s, q.w));
    }
    arguments.push(Vector3{0, 0, 1});
    return 1 + arguments.push(0.0f);
}

// Needs no normalising, because atan2 depends only on the ratio of its arguments. It differs from
// decompose for (0, 0, 0, -1): here the angle is 2 * pi, there it is 0.
int quaternion_angle(lua_State* L) {
    MathArguments arguments(L, "Quaternion.angle");
    Quaternion q = arguments.quaternion(1);
    return arguments.push(2 * std::atan2(length(Vector3{q.x, q.y, q.z}), q.w));
}

// q (v, 0) q*: a quaternion that is not of unit length also scales v by its squared length.
int quaternion_rotate(lua_State* L) {
    MathArguments arguments(L, "Quaternion.rotate");
    Quaternion q = arguments.quaternion(1);
    Vector3 v = arguments.vector3(2);
    // v goes in as a quaternion with scalar part 0. The scalar part of the product is 0 apart from
    // rounding, so dropping it loses nothing. With q = (0, 0, 0, 2) the result is 4 * v.
    Quaternion r = multiply(multiply(q, {v.x, v.y, v.z, 0}), conjugate(q));
    return arguments.push(Vector3{r.x, r.y, r.z});
}

int quaternion_to_string(lua_State* L) {
    MathArguments arguments(L, "Quaternion.to_string");
    Quaternion q = arguments.quaternion(1);
    // Four numbers of at most 15 characters, three separators, two brackets and the terminator
    // come to 69 bytes.
    char text[128];
    std::snprintf(text, sizeof text, "(%.9g, %.9g, %.9g, %.9g)", q.x, q.y, q.z, q.w);
    lua_pushstring(L, text);
    return 1;
}

// The order right, forward, up is that of rows in quaternion_axis and of matrix rows 0 to 2.
constexpr const char* axis_names[] = {"Quaternion.right", "Quaternion.forward", "Quaternion.up"};

// Works out the three axes and returns the one A selects, 0 for right, 1 for forward and 2 for up.
template <i32 A> int quaternion_axis(lua_State* L) {
    MathArguments arguments(L, axis_names[A]);
    Axes axes = rotation_axes(arguments.quaternion(1));
    const Vector3 rows[] = {axes.right, axes.forward, axes.up};
    return arguments.push(rows[A]);
}

// Tests the components one by one; a quaternion that is far from unit length can still pass.
int quaternion_is_valid(lua_State* L) {
    MathArguments arguments(L, "Quaternion.is_valid");
    Quaternion q = arguments.quaternion(1);
    return arguments.push_boolean(is_valid_float(q.x) && is_valid_float(q.y) &&
                                  is_valid_float(q.z) && is_valid_float(q.w));
}

void store(f32* floats, const Quaternion& q) {
    floats[0] = q.x;
    floats[1] = q.y;
    floats[2] = q.z;
    floats[3] = q.w;
}

// Changes the quaternion in argument 1 in place and returns nothing. The numbers are stored as
// given, without normalising.
int quaternion_set_xyzw(lua_State* L) {
    MathArguments arguments(L, "Quaternion.set_xyzw");
    store(arguments.quaternion_floats(1),
          {arguments.number(2), arguments.number(3), arguments.number(4), arguments.number(5)});
    return 0;
}

// The box's value from the arguments after first - 1: one quaternion or four numbers; any other
// count of numbers is the identity.
Quaternion box_value(const MathArguments& arguments, i32 first) {
    // Turns the argument count into the number of values from first on. QuaternionBox(q) has count
    // 2, so 2 - 2 + 1 = 1; box:store(x, y, z, w) has count 5, so 4.
    switch (arguments.count() - first + 1) {
    case 1:
        // A lone number cannot be a quaternion, so it is sorted out before arguments.quaternion
        // reads it.
        if (lua_type(arguments.L, first) == LUA_TNUMBER)
            return identity;
        return arguments.quaternion(first);
    case 4:
        return {arguments.number(first), arguments.number(first + 1), arguments.number(first + 2),
                arguments.number(first + 3)};
    default:
        return identity;
    }
}

int quaternion_box_new(lua_State* L) {
    MathArguments arguments(L, box_table, 1);
    // Read before push_box, so the arguments are counted before the new box joins them on the
    // stack.
    Quaternion value = box_value(arguments, 2);
    store(arguments.push_box(box_table, box_size), value);
    return 1;
}

// Follows the constructor's rules through box_value, so box:store() without a value resets the box
// to the identity.
int quaternion_box_store(lua_State* L) {
    MathArguments arguments(L, "QuaternionBox.store");
    f32* box = arguments.box_floats(1, box_table, box_size);
    store(box, box_value(arguments, 2));
    return 0;
}

int quaternion_box_unbox(lua_State* L) {
    MathArguments arguments(L, "QuaternionBox.unbox");
    const f32* box = arguments.box_floats(1, box_table, box_size);
    return arguments.push(Quaternion{box[0], box[1], box[2], box[3]});
}

// The entries matrix4x4 and from_matrix4x4 point at functions defined with the matrix table, so a
// change to either shows under both Quaternion and Matrix4x4.
constexpr MathFunction quaternion_functions[] = {
    {"from_elements", quaternion_from_elements},
    {"to_elements", quaternion_to_elements},
    {"identity", quaternion_identity},
    {"axis_angle", quaternion_axis_angle},
    {"from_matrix4x4", matrix4x4_rotation},
    {"look", quaternion_look},
    {"multiply", quaternion_multiply},
    {"equal", quaternion_equal},
    {"normalize", quaternion_normalize},
    {"inverse", quaternion_inverse},
    {"conjugate", quaternion_conjugate},
    {"dot", quaternion_dot},
    {"lerp", quaternion_lerp},
    {"slerp", quaternion_slerp},
    {"lerp_wrap", quaternion_lerp_wrap},
    {"negate", quaternion_negate},
    {"norm", quaternion_norm},
    {"matrix4x4", matrix4x4_from_quaternion},
    {"decompose", quaternion_decompose},
    {"angle", quaternion_angle},
    {"rotate", quaternion_rotate},
    {"to_string", quaternion_to_string},
    {"forward", quaternion_axis<1>},
    {"up", quaternion_axis<2>},
    {"right", quaternion_axis<0>},
    {"is_valid", quaternion_is_valid},
    {"set_xyzw", quaternion_set_xyzw},
};

constexpr MathFunction box_functions[] = {
    {"store", quaternion_box_store},
    {"unbox", quaternion_box_unbox},
};

} // namespace

// Registers the constructors as __call, so that Quaternion(axis, angle) and QuaternionBox(...)
// work, and the rest by name.
void register_quaternion_tables(LuaEnvironment& environment) {
    environment.register_metatable_function("Quaternion", "__call", quaternion_new);
    register_math_functions(environment, "Quaternion", quaternion_functions);
    environment.register_metatable_function(box_table, "__call", quaternion_box_new);
    register_math_functions(environment, box_table, box_functions);
}

} // namespace korvalin
