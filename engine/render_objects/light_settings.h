// LightSettings: the 13 words that describe a light, copied from a unit resource's light
// template into each spawned light and posted whole to the render side. Plain data.
#pragma once

#include "foundation/math/vector3.h"

namespace korvalin {

enum LightType : u32 {
    light_omni = 0,
    light_spot = 1,
    light_directional = 2,
};

enum LightFlag : u32 {
    light_casts_shadows = 1,
    light_disabled = 2,
};

struct LightSettings {
    Vector3 color;
    f32 intensity;
    f32 falloff_start;
    f32 falloff_end;
    f32 falloff_exponent;
    f32 spot_angle_start; // radians
    f32 spot_angle_end;   // the full cone, radians
    f32 spot_falloff_exponent;
    u32 flags;    // LightFlag bits
    u32 type;     // LightType
    u32 material; // IdHash32 of the light's material among the unit's; 0 none
};
static_assert(sizeof(LightSettings) == 52);

} // namespace korvalin
