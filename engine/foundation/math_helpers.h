// Math helpers shared by all subsystems: half floats, the general 4x4 inverse, rotations between
// matrices and quaternions, box re-centring, the process's random seed and the engine-wide random
// generator.
//
// Matrices are row-major with row vectors: a point transforms as p x M, rows 0 to 2 of a rotation
// are its x, y and z axes and row 3 of a Matrix4x4 is the translation; m[r][c] is row r, column c.
// Quaternions are stored x, y, z, w. Everything here is a pure function, safe on any thread,
// except the half-float table (made and freed on the main thread while no conversion runs) and
// the Winsock use count (main thread). Nothing fails: degenerate input gives the results stated.
#pragma once

#include "foundation/types.h"
#include "platform/os/process.h"

namespace korvalin {

struct Quaternion;

struct Vector3 {
    f32 x, y, z;
};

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

// IEEE half from the bits of an f32: the nearest half, halfway cases away from zero; too large
// gives infinity, too small 0 (the sign dropped), a NaN stays a NaN.
u16 float_to_half(u32 bits);
// The same result through a 512-entry table for the common exponents; callers store 0 for a zero
// input themselves. Without the table every input takes the full conversion.
u16 float_to_half_fast(u32 bits);
// The table lives in the static allocator from start-up to shutdown; nothing when out of memory.
void create_half_float_table();
void destroy_half_float_table();

// A fresh seed on every call, from the PATH variable, the time and the process.
u64 random_seed_64();
u32 random_seed();
// The seed of given facts: equal facts and PATH give equal seeds.
u64 random_seed_64(const char* path_variable, const os::SeedFacts& facts);

// The engine-wide random generator: state = state * 1664525 + 1013904223 (mod 2^32); a draw
// returns the new state. Seeded once by the run; never seeded, it starts at 0. The step is atomic,
// so draws from several threads each get a distinct value of the one sequence.
void seed_global_random(u32 seed);
u32 global_random();

// Use count of the network stack. POSIX sockets need no start-up, so only the count is kept:
// the first start-up returns 0 (success), a later one the new count.
int winsock_startup();
void winsock_cleanup();

} // namespace korvalin
