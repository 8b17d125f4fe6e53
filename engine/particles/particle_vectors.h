// Three-component arithmetic on Vector3 for the particle opcodes that work per particle in x, y, z
// (spawn shapes, render axes). Pure functions; any thread.
#pragma once

#include "foundation/math/vector3.h"

#include <cmath>

namespace korvalin {

inline Vector3 operator+(Vector3 a, Vector3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline Vector3 operator-(Vector3 a, Vector3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline Vector3 operator*(Vector3 a, f32 s) {
    return {a.x * s, a.y * s, a.z * s};
}
inline f32 dot(Vector3 a, Vector3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Vector3 cross(Vector3 a, Vector3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// Zero for vectors too short to have a direction.
inline Vector3 normalize(Vector3 v) {
    f32 length = std::sqrt(dot(v, v));
    if (length < 0.0001f)
        return {0, 0, 0};
    return {v.x / length, v.y / length, v.z / length};
}

} // namespace korvalin
