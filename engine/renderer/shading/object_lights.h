// The lights that reach an object: its bounding sphere, and the ranking that keeps the strongest
// of a viewport's frustum lights for it.
//
// A frustum light record is a matrix stored transposed, as every shader constant is. Its rows,
// transposed back: 0 position and type (0 omni, 1 spot), 1 spot direction and spot offset,
// 2 falloff start, inverse falloff range, falloff exponent and spot scale, 3 colour and spot
// exponent.
//
// Pure functions on the caller's data, safe on any thread. Nothing fails.
#pragma once

#include "foundation/math/matrix.h"

namespace korvalin {

struct BoundingVolume;

constexpr u32 max_object_lights = 16;

struct BoundingSphere {
    Vector3 centre;
    f32 radius;
};

// The box's sphere (centre the middle, radius half the diagonal), or, when the box's origin
// radius is not greater than that, the sphere of that radius around the local origin.
BoundingSphere bounding_sphere_from_box(const BoundingVolume& box);
// The centre moved by world; the radius times the longest of its first three rows.
BoundingSphere transform_bounding_sphere(const BoundingSphere& sphere, const Matrix4x4& world);

// How strongly a light reaches the sphere: the colour's luminance times the distance and cone
// attenuation; 0 for a light that does not reach it or is neither omni nor spot.
f32 score_light(const f32 record[16], const BoundingSphere& sphere);

// Of count records, the indices of the n strongest (n at most 16) in chosen, -1 where no light
// scored above 0. A light takes the weakest slot (the first of equal ones) only with a strictly
// greater score, so of equal lights the first keeps its place.
void rank_lights(const BoundingSphere& sphere, const f32* records, u32 count, u32 n,
                 i32 chosen[max_object_lights]);

// The record an empty light slot gets: zeros, both exponents 1.
void empty_light_record(f32 record[16]);

} // namespace korvalin
