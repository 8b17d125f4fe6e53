// The messages a Light posts to its render-side twin RenderLight, both in update buffer 0: one
// body per kind, after the ReflectionMessageHead (state_reflection_stream.h). The settings are the
// render side's own record, copied from the unit resource and sent whole.
//
// Plain data; nothing here owns, locks or fails.
#pragma once

#include "foundation/math/vector3.h"

namespace korvalin {

enum LightType : i32 {
    light_omni = 0,
    light_spot = 1,
    light_directional = 2,
};

struct LightSettings {
    Vector3 color;
    f32 intensity;
    f32 falloff_start;
    f32 falloff_end;
    f32 falloff_exponent;
    f32 spot_angle_start;
    f32 spot_angle_end; // the full cone angle, radians
    f32 spot_falloff_exponent;
    u32 flags; // 1 casts shadows, 2 disabled
    i32 type;
    u32 material; // IdHash32 of its name in the unit's materials
};
static_assert(sizeof(LightSettings) == 52);

enum LightMessage : u32 {
    light_set_settings = 0, // LightSettings, whole
    light_set_material = 1, // LightSetMaterial
};

struct LightSetMaterial {
    u32 material; // render handle of the material's twin; 0xFFFFFFFF: none
};
static_assert(sizeof(LightSetMaterial) == 4);

} // namespace korvalin
