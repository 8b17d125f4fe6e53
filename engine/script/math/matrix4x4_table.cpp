// Matrix4x4 and Matrix4x4Box. Scripts number rows and columns from 1: rows 1 to 3 are the scaled
// x, y and z axes, row 4 the translation; points are row vectors, so multiply(a, b) applies a
// first.
#include "foundation/math/math_values.h"
#include "script/math/math_arguments.h"
#include "script/math/math_tables.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace korvalin {

namespace {

using namespace math;

// Exposes matrix arithmetic to Lua as C functions, each of which wraps the Lua state in a
// MathArguments, reads its operands from it and returns the number of results it left on the
// stack. Functions that compute something new read a Matrix4x4 value and push another, while the
// set_ functions take a pointer to the 16 floats of argument 1, change them in place and return
// nothing. Element, axis and row functions share one layout, where row r starts at float 4 * r and
// the fourth float of a row is left alone by row access. A box holds a copy of the 16 floats that
// store overwrites and unbox reads back. Nothing is callable from scripts until
// register_matrix4x4_tables has run.
constexpr const char* box_table = matrix4x4_box_table;
// 64 bytes: the fourth column is boxed too, so a box returns exactly the matrix it was given.
constexpr size_t box_size = 16 * sizeof(f32);

// Takes 12 numbers, row by row, and leaves the fourth column as the identity's 0, 0, 0, 1. With
// first = 2, the translation's x (r = 3, c = 0) is read from argument 2 + 9 = 11.
Matrix4x4 from_elements(const MathArguments& arguments, i32 first) {
    Matrix4x4 m = Matrix4x4::identity();
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c)
            m.m[r][c] = arguments.number(first + 3 * r + c);
    return m;
}

// Runs as the __call metamethod, where Lua passes the called table as argument 1, so the elements
// start at argument 2.
int matrix4x4_new(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4", 1);
    return arguments.push(from_elements(arguments, 2));
}

int matrix4x4_zero(lua_State* L) {
    return MathArguments(L, "Matrix4x4.zero").push(Matrix4x4{});
}

int matrix4x4_identity(lua_State* L) {
    return MathArguments(L, "Matrix4x4.identity").push(Matrix4x4::identity());
}

// Row index 3 here is the row scripts call 4: the math helpers count rows from 0.
int matrix4x4_from_translation(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4.from_translation");
    Matrix4x4 m = Matrix4x4::identity();
    set_row(m, 3, arguments.vector3(1));
    return arguments.push(m);
}

int matrix4x4_from_quaternion_position(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4.from_quaternion_position");
    Quaternion q = arguments.quaternion(1);
    return arguments.push(rotation_matrix(q, arguments.vector3(2)));
}

int matrix4x4_from_elements(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4.from_elements");
    return arguments.push(from_elements(arguments, 1));
}

// The counterpart of from_elements, with the same order and the fourth column left out. Every push
// leaves one number on the stack, so the returned count must stay 4 * 3 = 12.
int matrix4x4_to_elements(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4.to_elements");
    Matrix4x4 m = arguments.matrix4x4(1);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c)
            arguments.push(m.m[r][c]);
    return 12;
}

// Takes x, y, z and translation as arguments 1 to 4. The axes are stored as given, neither
// normalised nor made perpendicular, so scale and shear pass through.
int matrix4x4_from_axes(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4.from_axes");
    Matrix4x4 m = Matrix4x4::identity();
    for (int r = 0; r < 4; ++r)
        set_row(m, r, arguments.vector3(r + 1));
    return arguments.push(m);
}

// The left operand is applied first, which is the reverse of Quaternion.multiply; code that moves
// between the two has to swap the operands.
int matrix4x4_multiply(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4.multiply");
    return arguments.push(multiply(arguments.matrix4x4(1), arguments.matrix4x4(2)));
}

int matrix4x4_inverse(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4.inverse");
    return arguments.push(Matrix4x4::inverse(arguments.matrix4x4(1)));
}

// Column 4 can be read here, although to_elements leaves it out. Row 4, column 1 gives index 4 * 3
// + 1 - 1 = 12, the translation's x.
int matrix4x4_element(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4.element");
    const f32* m = arguments.matrix4x4_floats(1);
    i32 r = arguments.position(2, 4), c = arguments.position(3, 4);
    return arguments.push(m[4 * (r - 1) + c - 1]);
}

// Writes straight into the floats of argument 1. It can also change column 4, which the row
// setters never touch.
int matrix4x4_set_element(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4.set_element");
    f32* m = arguments.matrix4x4_floats(1);
    i32 r = arguments.position(2, 4), c = arguments.position(3, 4);
    m[4 * (r - 1) + c - 1] = arguments.number(4);
    return 0;
}

// Here r counts from 0, so callers that hold a script's row number subtract 1 first.
Vector3 row_of(const f32* m, i32 r) {
    return {m[4 * r], m[4 * r + 1], m[4 * r + 2]};
}

// Skips m[4 * r + 3], so replacing a row keeps the fourth column as it was.
void set_row_of(f32* m, i32 r, const Vector3& v) {
    m[4 * r] = v.x;
    m[4 * r + 1] = v.y;
    m[4 * r + 2] = v.z;
}

// Axis 4 is accepted and gives the translation, the same row as matrix4x4_row<3>.
int matrix4x4_axis(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4.axis");
    const f32* m = arguments.matrix4x4_floats(1);
    return arguments.push(row_of(m, arguments.position(2, 4) - 1));
}

int matrix4x4_set_axis(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4.set_axis");
    f32* m = arguments.matrix4x4_floats(1);
    i32 r = arguments.position(2, 4) - 1;
    set_row_of(m, r, arguments.vector3(3));
    return 0;
}

// Rows 1 to 3 (x, y, z) and row 4 (translation), by the names scripts use for them.
constexpr const char* row_names[] = {"Matrix4x4.x", "Matrix4x4.y", "Matrix4x4.z",
                                     "Matrix4x4.translation"};
// Indexed by the same zero-based R as row_names, so both lists must keep the order x, y, z,
// translation.
constexpr const char* set_row_names[] = {"Matrix4x4.set_x", "Matrix4x4.set_y", "Matrix4x4.set_z",
                                         "Matrix4x4.set_translation"};

// One body serves several script names: row 0 is x and right, row 1 is y and forward, row 2 is z
// and up, row 3 the translation. An alias passes on the name from row_names, so forward runs as
// "Matrix4x4.y".
template <i32 R> int matrix4x4_row(lua_State* L) {
    MathArguments arguments(L, row_names[R]);
    return arguments.push(row_of(arguments.matrix4x4_floats(1), R));
}

// Stores the vector as given, so setting x, y or z can change the scale and break the right angles
// between the axes.
template <i32 R> int matrix4x4_set_row(lua_State* L) {
    MathArguments arguments(L, set_row_names[R]);
    f32* m = arguments.matrix4x4_floats(1);
    set_row_of(m, R, arguments.vector3(2));
    return 0;
}

// Unit axes: a scale in m is dropped; the translation stays.
int matrix4x4_set_rotation(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4.set_rotation");
    f32* m = arguments.matrix4x4_floats(1);
    // The translation has to be read before the memcpy below, which overwrites all 16 floats
    // including row 3.
    Matrix4x4 rotated = rotation_matrix(arguments.quaternion(2), row_of(m, 3));
    std::memcpy(m, rotated.m, sizeof rotated.m);
    return 0;
}

// The scale is the length of each axis, so a row (0, 3, 4) reports 5. Lengths carry no sign, and a
// mirrored matrix reports positive factors as well.
int matrix4x4_scale(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4.scale");
    const f32* m = arguments.matrix4x4_floats(1);
    return arguments.push(
        Vector3{length(row_of(m, 0)), length(row_of(m, 1)), length(row_of(m, 2))});
}

// No guard: a zero row gets infinities or NaN, which is_valid then reports.
int matrix4x4_set_scale(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4.set_scale");
    f32* m = arguments.matrix4x4_floats(1);
    Vector3 s = arguments.vector3(2);
    const f32 factors[] = {s.x, s.y, s.z};
    for (i32 r = 0; r < 3; ++r) {
        Vector3 axis = row_of(m, r);
        // Dividing by the present length makes s replace the old scale instead of multiplying it.
        // A row (0, 3, 4) with factor 10 is scaled by 10 / 5 = 2 and becomes (0, 6, 8); a negative
        // factor turns the axis round.
        set_row_of(m, r, scale(axis, factors[r] / length(axis)));
    }
    return 0;
}

int matrix4x4_transform(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4.transform");
    Matrix4x4 m = arguments.matrix4x4(1);
    return arguments.push(transform_point(m, arguments.vector3(2)));
}

// For directions and offsets, which must turn and scale with m but not move with it; transform is
// the one for points.
int matrix4x4_transform_without_translation(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4.transform_without_translation");
    Matrix4x4 m = arguments.matrix4x4(1);
    return arguments.push(transform_vector(m, arguments.vector3(2)));
}

int matrix4x4_to_string(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4.to_string");
    const f32* m = arguments.matrix4x4_floats(1);
    char text[320];
    i32 used = 0;
    const char names[] = {'x', 'y', 'z', 't'};
    for (i32 r = 0; r < 4; ++r)
        used += std::snprintf(text + used, sizeof text - size_t(used), "%c = [%.9g, %.9g, %.9g]\n",
                              names[r], m[4 * r], m[4 * r + 1], m[4 * r + 2]);
    lua_pushstring(L, text);
    return 1;
}

int matrix4x4_copy(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4.copy");
    return arguments.push(arguments.matrix4x4(1));
}

// An exact comparison without tolerance that includes the fourth column. 0 and -0 count as equal,
// and a matrix holding a NaN is not equal even to itself.
int matrix4x4_equal(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4.equal");
    const f32* a = arguments.matrix4x4_floats(1);
    const f32* b = arguments.matrix4x4_floats(2);
    bool equal = true;
    for (i32 i = 0; i < 16; ++i)
        equal = equal && a[i] == b[i];
    return arguments.push_boolean(equal);
}

// Translations blend linearly, rotations along the shorter arc; the result has unit axes, so the
// scales of a and b are not carried over.
int matrix4x4_lerp(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4.lerp");
    Matrix4x4 a = arguments.matrix4x4(1), b = arguments.matrix4x4(2);
    f32 t = arguments.number(3);
    // t is not clamped here: 0.25 takes three quarters of a and one quarter of b, and a t outside
    // 0 to 1 extrapolates the translation.
    Vector3 translation = add(scale(row(a, 3), 1 - t), scale(row(b, 3), t));
    Quaternion q = blend(Quaternion::from_matrix(a), Quaternion::from_matrix(b), t);
    return arguments.push(rotation_matrix(q, translation));
}

// Looks at the 16 floats one by one and says nothing about scale or right angles;
// is_valid_for_physics is the stricter test of a pose.
int matrix4x4_is_valid(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4.is_valid");
    const f32* m = arguments.matrix4x4_floats(1);
    bool valid = true;
    for (i32 i = 0; i < 16; ++i)
        valid = valid && is_valid_float(m[i]);
    return arguments.push_boolean(valid);
}

// Whether the physics would take m as a pose: with its axes scaled to unit length it must turn
// into a finite position and a finite rotation of unit length. The rotation is taken from the
// axes as they are, as the physics does when it turns a matrix into a pose; a zero axis gives NaN
// and so false.
int matrix4x4_is_valid_for_physics(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4.is_valid_for_physics");
    Matrix4x4 m = arguments.matrix4x4(1);
    Matrix3x3 rotation;
    for (int r = 0; r < 3; ++r) {
        Vector3 axis = row(m, r);
        // A zero axis has 1 / 0 = infinity as its factor, and 0 * infinity is NaN, which carries
        // on into the quaternion without a separate test.
        axis = scale(axis, 1 / length(axis));
        rotation.m[r][0] = axis.x;
        rotation.m[r][1] = axis.y;
        rotation.m[r][2] = axis.z;
    }
    Quaternion q = Quaternion::from_matrix3x3(rotation);
    Vector3 position = row(m, 3);
    bool finite = std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) &&
                  std::isfinite(q.w) && std::isfinite(position.x) && std::isfinite(position.y) &&
                  std::isfinite(position.z);
    // Axes that are not at right angles can yield a quaternion that is finite but not of unit
    // length, which is why the length is tested as well. A length of 1.00005 passes and one of
    // 1.0002 does not.
    return arguments.push_boolean(finite && std::fabs(std::sqrt(dot(q, q)) - 1) < 1e-4f);
}

// Matrix4x4Box() and any count but one hold the identity; one argument must be a matrix.
int matrix4x4_box_new(lua_State* L) {
    MathArguments arguments(L, box_table, 1);
    // The count includes the called table, so 2 means one real argument. The matrix is read before
    // push_box puts the new box on the stack.
    Matrix4x4 value = arguments.count() == 2 ? arguments.matrix4x4(2) : Matrix4x4::identity();
    std::memcpy(arguments.push_box(box_table, box_size), value.m, box_size);
    return 1;
}

// Unlike the constructor, this has no fallback to the identity: argument 2 is read as a matrix
// whatever the count.
int matrix4x4_box_store(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4Box.store");
    f32* box = arguments.box_floats(1, box_table, box_size);
    std::memcpy(box, arguments.matrix4x4_floats(2), box_size);
    return 0;
}

// Copies the floats into a local value first, so what is pushed comes from that copy and not from
// the box's own memory.
int matrix4x4_box_unbox(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4Box.unbox");
    Matrix4x4 value;
    std::memcpy(value.m, arguments.box_floats(1, box_table, box_size), box_size);
    return arguments.push(value);
}

// Maps script names to functions. The forward, up and right names are aliases of the y, z and x
// rows, so a change of axis convention has to be made here and in axis_names of the quaternion
// table together. The constructor is missing because it is registered as __call.
constexpr MathFunction matrix4x4_functions[] = {
    {"zero", matrix4x4_zero},
    {"identity", matrix4x4_identity},
    {"from_translation", matrix4x4_from_translation},
    {"from_quaternion", matrix4x4_from_quaternion},
    {"from_quaternion_position", matrix4x4_from_quaternion_position},
    {"from_elements", matrix4x4_from_elements},
    {"to_elements", matrix4x4_to_elements},
    {"from_axes", matrix4x4_from_axes},
    {"multiply", matrix4x4_multiply},
    {"inverse", matrix4x4_inverse},
    {"element", matrix4x4_element},
    {"set_element", matrix4x4_set_element},
    {"axis", matrix4x4_axis},
    {"set_axis", matrix4x4_set_axis},
    {"translation", matrix4x4_row<3>},
    {"set_translation", matrix4x4_set_row<3>},
    {"rotation", matrix4x4_rotation},
    {"set_rotation", matrix4x4_set_rotation},
    {"scale", matrix4x4_scale},
    {"set_scale", matrix4x4_set_scale},
    {"x", matrix4x4_row<0>},
    {"y", matrix4x4_row<1>},
    {"z", matrix4x4_row<2>},
    {"set_x", matrix4x4_set_row<0>},
    {"set_y", matrix4x4_set_row<1>},
    {"set_z", matrix4x4_set_row<2>},
    {"forward", matrix4x4_row<1>},
    {"up", matrix4x4_row<2>},
    {"right", matrix4x4_row<0>},
    {"set_forward", matrix4x4_set_row<1>},
    {"set_up", matrix4x4_set_row<2>},
    {"set_right", matrix4x4_set_row<0>},
    {"transform", matrix4x4_transform},
    {"transform_without_translation", matrix4x4_transform_without_translation},
    {"to_string", matrix4x4_to_string},
    {"copy", matrix4x4_copy},
    {"equal", matrix4x4_equal},
    {"lerp", matrix4x4_lerp},
    {"is_valid", matrix4x4_is_valid},
    {"is_valid_for_physics", matrix4x4_is_valid_for_physics},
};

// The constructor of the box is registered as __call as well, in register_matrix4x4_tables.
constexpr MathFunction box_functions[] = {
    {"store", matrix4x4_box_store},
    {"unbox", matrix4x4_box_unbox},
};

} // namespace

// Each axis is normalised first; the identity when one is shorter than 1e-5.
int matrix4x4_rotation(lua_State* L) {
    // Defined outside the unnamed namespace because the quaternion table registers it too, as
    // Quaternion.from_matrix4x4.
    MathArguments arguments(L, "Matrix4x4.rotation");
    return arguments.push(Quaternion::from_matrix(arguments.matrix4x4(1)));
}

// Shared with the quaternion table, where it is Quaternion.matrix4x4. The zero vector is the
// translation.
int matrix4x4_from_quaternion(lua_State* L) {
    MathArguments arguments(L, "Matrix4x4.from_quaternion");
    return arguments.push(rotation_matrix(arguments.quaternion(1), {0, 0, 0}));
}

// The __call entries are what let scripts write Matrix4x4(...) and Matrix4x4Box(...); the other
// functions are reached by name through the tables.
void register_matrix4x4_tables(LuaEnvironment& environment) {
    environment.register_metatable_function("Matrix4x4", "__call", matrix4x4_new);
    register_math_functions(environment, "Matrix4x4", matrix4x4_functions);
    environment.register_metatable_function(box_table, "__call", matrix4x4_box_new);
    register_math_functions(environment, box_table, box_functions);
}

} // namespace korvalin
