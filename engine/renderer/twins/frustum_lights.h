// Frustum lights: which of a viewport's culled lights light it, and the 16-float record of each
// omni and spot light that its shaders read from the shading environment's "frustum_lights".
//
// Record layout (before the constant set transposes it into columns): position and type
// (0 omni, 1 spot), direction and spot start term, falloff start, inverse falloff range, falloff
// exponent and spot range term, colour times intensity and spot exponent (1 for omni lights).
//
// Plain functions of their arguments; any thread. Nothing fails: a range or cone of zero width
// gives 1.0e9 for its inverse term instead of dividing by zero.
#pragma once

#include "foundation/math/matrix.h"

namespace korvalin {

struct FrustumPlane;
struct LightSettings;

// The shading environment's array holds at most this many.
constexpr u32 max_frustum_lights = 50;
// Stands for the inverse of a zero-width falloff range or spot cone.
constexpr f32 frustum_light_infinite_inverse = 1.0e9f;

// Whether a light lights the view: enabled, with intensity and colour, a falloff end that is
// non-zero and not below its start, and for omni lights a sphere and for spot lights a cone that
// reaches into the frustum; directional and other types always do. world places the light (row 1
// its direction, row 3 its position).
bool light_lights_frustum(const LightSettings& settings, const Matrix4x4& world,
                          const FrustumPlane planes[6]);

// The record of an omni or spot light.
Matrix4x4 frustum_light(const LightSettings& settings, const Matrix4x4& world);

} // namespace korvalin
