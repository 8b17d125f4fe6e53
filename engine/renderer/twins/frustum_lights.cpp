/*
 * Decides whether a light reaches a view, and packs an omni or spot light into the 16 floats that
 * shaders read. Both functions take the light's placement from its world matrix and keep no state.
 * frustum_light repeats none of the checks in light_lights_frustum, so a disabled or black light
 * still gets a record there.
 */
#include "renderer/twins/frustum_lights.h"

#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_light.h"

#include <cmath>

namespace korvalin {

namespace {

Vector3 row(const Matrix4x4& m, u32 r) {
    return {m.m[r][0], m.m[r][1], m.m[r][2]};
}

} // namespace

bool light_lights_frustum(const LightSettings& settings, const Matrix4x4& world,
                          const FrustumPlane planes[6]) {
    constexpr u32 disabled = 2;
    const LightSettings& s = settings;
    // An end equal to the start passes; frustum_light then meets a zero range and handles it.
    if ((s.flags & disabled) || s.intensity == 0.0f || s.color.x + s.color.y + s.color.z == 0.0f ||
        s.falloff_end == 0.0f || s.falloff_end < s.falloff_start)
        return false;
    if (s.type == light_omni)
        return frustum_sphere_test(planes, row(world, 3), s.falloff_end);
    if (s.type == light_spot) {
        // Radius of the cone's far disc, from half the full angle: an angle of pi/2 and an end of
        // 10 give tan(pi/4) * 10 = 10.
        f32 end_radius = std::tan(s.spot_angle_end * 0.5f) * s.falloff_end;
        return frustum_cone_test(planes, row(world, 3), row(world, 1), s.falloff_end, end_radius);
    }
    return true;
}

Matrix4x4 frustum_light(const LightSettings& settings, const Matrix4x4& world) {
    const LightSettings& s = settings;
    // Any type but spot is written as omni, so directional lights must be kept out by the caller.
    bool spot = s.type == light_spot;
    Vector3 position = row(world, 3), direction = row(world, 1);
    f32 range = s.falloff_end - s.falloff_start;
    f32 cos_start = std::cos(s.spot_angle_start * 0.5f);
    f32 cos_end = std::cos(s.spot_angle_end * 0.5f);
    // The cone narrows from its start angle to its end angle; an end no wider than the start has
    // no soft edge to divide by.
    f32 spot_range =
        cos_start > cos_end ? 1.0f - 1.0f / (cos_end - cos_start) : frustum_light_infinite_inverse;
    Matrix4x4 out;
    f32* f = &out.m[0][0];
    f[0] = position.x, f[1] = position.y, f[2] = position.z, f[3] = spot ? 1.0f : 0.0f;
    f[4] = direction.x, f[5] = direction.y, f[6] = direction.z;
    f[7] = spot ? 1.0f - cos_start : 0.0f;
    f[8] = s.falloff_start;
    // A start of 2 and an end of 10 give 1/8 = 0.125.
    f[9] = range > 0.0f ? 1.0f / range : frustum_light_infinite_inverse;
    f[10] = s.falloff_exponent;
    f[11] = spot ? spot_range : 0.0f;
    f[12] = s.color.x * s.intensity, f[13] = s.color.y * s.intensity;
    f[14] = s.color.z * s.intensity;
    f[15] = spot ? s.spot_falloff_exponent : 1.0f;
    return out;
}

} // namespace korvalin
