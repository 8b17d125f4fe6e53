// Matrices, quaternions and boxes: the general 4x4 inverse, rotations between matrices and
// quaternions, and box re-centring.
//
// Matrices are row-major with row vectors: a point transforms as p x M, rows 0 to 2 of a rotation
// are its x, y and z axes and row 3 of a Matrix4x4 is the translation; m[r][c] is row r, column c.
// Quaternions are stored x, y, z, w. Everything here is a pure function, safe on any thread.
// Nothing fails: degenerate input gives the results stated.
#pragma once

#include "foundation/math/vector3.h"

namespace korvalin {

struct Quaternion;

struct Matrix3x3 {
    f32 m[3][3];

    // The rotation of q, which need not have unit length (|q| = 0 gives no useful matrix).
    static Matrix3x3 from_quaternion(const Quaternion& q);
};

struct Matrix4x4 {
    f32 m[4][4];

    static Matrix4x4 identity();
    // Gauss-Jordan elimination with partial pivoting. A singular matrix (a pivot of 0 or NaN)
    // stops the elimination and returns the partly reduced result: callers pass invertible ones.
    static Matrix4x4 inverse(const Matrix4x4& matrix);
};

struct Quaternion {
    f32 x, y, z, w;

    // Two sign conventions for the same rotation. The positive-w form is the exact inverse of
    // Matrix3x3::from_quaternion (w >= 0 whenever the trace is at least 0); the negative-w forms
    // return its negation in that case (w <= 0) and agree with it otherwise.
    static Quaternion from_matrix3x3(const Matrix3x3& rotation);
    // Negative-w form, not normalised.
    static Quaternion from_matrix3(const Matrix3x3& rotation);
    // Negative-w form of the upper 3x3 of an unscaled matrix, m33 counted in the trace;
    // normalised, the identity when the result is shorter than 1e-5.
    static Quaternion from_matrix4(const Matrix4x4& matrix);
    // As from_matrix4 after rows 0 to 2 are scaled to unit length; the identity when any of them
    // is shorter than 1e-5.
    static Quaternion from_matrix(const Matrix4x4& matrix);
    // The rotation whose y axis is forward and z axis up (x = forward x up). The vectors are used
    // as given: neither normalised nor made orthogonal.
    static Quaternion look_rotation(const Vector3& forward, const Vector3& up);

    // Scales to unit length and returns the length before; a length of 0 (or NaN) leaves the
    // quaternion unchanged.
    f32 normalize();
};

// A box in its own frame: pose (rotation rows and translation), minimum and maximum corners.
struct OrientedBox {
    Matrix4x4 pose;
    Vector3 minimum;
    Vector3 maximum;
};

// The same box with its frame moved to the box's centre, so its corners are -h and h.
OrientedBox oriented_box_centered(const OrientedBox& box);

} // namespace korvalin
