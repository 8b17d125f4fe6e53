// Level volumes: the geometric questions scripts ask of a level's named volumes (prisms over a
// polygon in their local x/y plane, between local min.z and max.z): whether a point is inside
// any volume of a name, random points inside them, and their centre. Points are in world space;
// the level's pose (and its inverse) place the level's volumes in the world.
//
// Random points draw u = s / 2^32 from a linear congruential state s <- s * 1664525 +
// 1013904223: either a state the caller keeps and gets back, or the engine-wide generator
// (foundation/math/random.h), which steps the same way. A random point takes five draws: one
// chooses the volume (in double precision), then a triangle by weight, two for the point in the
// triangle and one for the height, measured from local z = 0.
//
// Pure functions over a checked level block (world/level_resource.h); main thread only where
// the engine-wide generator is used. Failure: a name without volumes, or a chosen volume without
// triangles or positive total weight, has no random point or centre: those functions report
// "none" (false) and leave a caller's state as it was.
#pragma once

#include "foundation/containers/array.h"
#include "world/level_resource.h"

namespace korvalin {

class VolumeRandom {
public:
    // The engine-wide generator.
    VolumeRandom() = default;
    // A state the caller keeps; each draw steps it.
    explicit VolumeRandom(u32& state) : state_(&state) {}

    u32 next();
    f32 draw() { return f32(next()) * (1.0f / 4294967296.0f); }
    f64 draw_f64() { return f64(next()) * (1.0 / 4294967296.0); }

    u32* state() const { return state_; }

private:
    u32* state_ = nullptr;
};

// Whether (x, y) is inside the polygon: the edges crossed by a ray from the point in the fixed
// direction (sin 3, cos 3) are counted, and an odd count is inside.
bool point_in_polygon(f32 x, f32 y, const VolumeVertex* vertices, u32 count);
// The point in the volume's space must lie in its box (faces included) and its polygon.
bool volume_contains_point(const LevelVolume& volume, const Vector3& world_point,
                           const Matrix4x4& level_inverse_pose);
// One draw; the volume must have a triangle.
u32 pick_weighted_triangle(const LevelVolume& volume, VolumeRandom& random);
// Two draws; uniform over the triangle.
VolumeVertex random_point_in_triangle(const VolumeVertex& v0, const VolumeVertex& v1,
                                      const VolumeVertex& v2, VolumeRandom& random);
// Four draws; the volume must have triangles.
Vector3 random_point_in_volume(const LevelVolume& volume, const Matrix4x4& level_pose,
                               VolumeRandom& random);
Vector3 volume_center(const LevelVolume& volume, const Matrix4x4& level_pose);

// The level's volumes of that name, in block order, appended to out.
void find_volumes(const LevelResource& level, u32 name, Array<const LevelVolume*>& out);
bool has_volume(const LevelResource& level, u32 name);
bool is_point_inside_volume(const LevelResource& level, u32 name, const Vector3& world_point,
                            const Matrix4x4& level_inverse_pose);
// A random point inside one of the volumes of that name; false for none.
bool random_point_inside_volume(const LevelResource& level, u32 name, const Matrix4x4& level_pose,
                                VolumeRandom& random, Vector3& out);
// The mean of the centres of the volumes of that name; false for none.
bool volume_center(const LevelResource& level, u32 name, const Matrix4x4& level_pose, Vector3& out);

} // namespace korvalin
