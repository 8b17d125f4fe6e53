// What the physics benchmarks build their scenes from: a bumpy ground mesh in the data writer's
// text, poses, and shape descriptions that collide with each other.
#pragma once

#include "physics/actor_creation_description.h"

#include <cmath>
#include <string>

namespace korvalin::bench {

// The ground's height at vertex (x, y) of the grid, counted from its corner.
inline f32 bumpy_height(f32 amplitude, f32 x, f32 y) {
    return amplitude * std::sin(x * 0.9f) * std::cos(y * 0.7f);
}

// A cells x cells mesh of 1 m cells, two triangles each, centred on the origin at z = 0 and
// bumped by up to amplitude.
inline std::string bumpy_ground(int cells, f32 amplitude) {
    std::string text;
    for (int y = 0; y <= cells; ++y)
        for (int x = 0; x <= cells; ++x)
            text += "vertex " + std::to_string(x - cells / 2) + " " +
                    std::to_string(y - cells / 2) + " " +
                    std::to_string(bumpy_height(amplitude, f32(x), f32(y))) + "\n";
    for (int y = 0; y < cells; ++y) {
        for (int x = 0; x < cells; ++x) {
            int a = y * (cells + 1) + x, b = a + 1, c = a + cells + 1, d = c + 1;
            text += "triangle " + std::to_string(a) + " " + std::to_string(b) + " " +
                    std::to_string(d) + "\n";
            text += "triangle " + std::to_string(a) + " " + std::to_string(d) + " " +
                    std::to_string(c) + "\n";
        }
    }
    return text;
}

inline Matrix4x4 at(f32 x, f32 y, f32 z) {
    Matrix4x4 m = Matrix4x4::identity();
    m.m[3][0] = x;
    m.m[3][1] = y;
    m.m[3][2] = z;
    return m;
}

// A shape of the default material that collides with every other such shape; the caller sets its
// geometry.
inline ActorShapeDescription solid_shape(u32 kind) {
    ActorShapeDescription shape{};
    shape.kind = kind;
    shape.material = default_material_values;
    shape.filter = {1, 1};
    shape.local_pose = Matrix4x4::identity();
    return shape;
}

} // namespace korvalin::bench
