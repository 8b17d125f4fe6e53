// Vector, quaternion and matrix arithmetic on plain values, shared by the subsystems and by the
// math script tables, with the thresholds scripts see: a vector shorter than 0.0001 normalises to
// zero, a quaternion shorter than 1e-5 to the identity, and a value is valid only strictly inside
// the single-precision range.
//
// Conventions (those of foundation/math/matrix.h): matrices are row-major with row vectors, rows
// 0 to 2 are the scaled x, y and z axes and row 3 the translation; a quaternion (x, y, z, w)
// rotates v as q (v, 0) q*, so a product a b applies b first. Everything is computed in single
// precision. Pure functions, safe on any thread; nothing fails and nothing divides by zero except
// where a rule says the result is infinite.
#pragma once

#include "foundation/math/matrix.h"

#include <cmath>

// Inside their own namespace: the short names would collide with other code of the engine.
namespace korvalin::math {

inline constexpr f32 largest_valid_float = 3.4028235e38f;
inline constexpr f32 shortest_vector = 0.0001f;
inline constexpr f32 shortest_quaternion = 1e-5f;

// Strictly inside the f32 range: false for the largest float itself, infinities and NaN.
inline bool is_valid_float(f32 value) {
    return value > -largest_valid_float && value < largest_valid_float;
}

inline Vector3 add(const Vector3& a, const Vector3& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline Vector3 subtract(const Vector3& a, const Vector3& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline Vector3 scale(const Vector3& v, f32 s) {
    return {v.x * s, v.y * s, v.z * s};
}
inline f32 dot(const Vector3& a, const Vector3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Vector3 cross(const Vector3& a, const Vector3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline f32 length(const Vector3& v) {
    return std::sqrt(dot(v, v));
}
// v / |v|, or zero when |v| < 0.0001.
Vector3 normalize_or_zero(const Vector3& v);

// Rows of a matrix as vectors (first three columns).
inline Vector3 row(const Matrix4x4& m, int r) {
    return {m.m[r][0], m.m[r][1], m.m[r][2]};
}
inline void set_row(Matrix4x4& m, int r, const Vector3& v) {
    m.m[r][0] = v.x;
    m.m[r][1] = v.y;
    m.m[r][2] = v.z;
}
// p.x row0 + p.y row1 + p.z row2 + row3.
Vector3 transform_point(const Matrix4x4& m, const Vector3& p);
// v.x row0 + v.y row1 + v.z row2.
Vector3 transform_vector(const Matrix4x4& m, const Vector3& v);
// a b: a applied first.
Matrix4x4 multiply(const Matrix4x4& a, const Matrix4x4& b);

inline f32 dot(const Quaternion& a, const Quaternion& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
}
// The Hamilton product a b.
Quaternion multiply(const Quaternion& a, const Quaternion& b);
// q / |q|, or the identity when |q| < 1e-5.
Quaternion normalize_or_identity(const Quaternion& q);
// The shortest-arc blend from a towards b (from -a when a.b < 0), normalised.
Quaternion blend(const Quaternion& a, const Quaternion& b, f32 t);

struct Axes {
    Vector3 right, forward, up;
};
// The images of the unit axes under q, independent of the length of q; the identity's axes when
// |q|^2 <= 1e-5.
Axes rotation_axes(const Quaternion& q);
// Rows 0 to 2 are the axes of q with 0 in column 3; row 3 is (translation, 1).
Matrix4x4 rotation_matrix(const Quaternion& q, const Vector3& translation);

} // namespace korvalin::math
