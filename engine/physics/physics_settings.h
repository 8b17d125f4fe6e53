// PhysicsSettings: the physics part of a world's creation settings, copied whole into its
// physics world. Plain data; the application fills it from the "physx" settings block.
#pragma once

#include "foundation/types.h"

namespace korvalin {

struct PhysicsSettings {
    i32 apex_cloth = 1;
    f32 apex_lod_resource_budget = 1.0f;
    i32 step_frequency = 60; // steps per second
    i32 max_substeps = 4;
    u8 async_timestep = 0;
    u8 swept_integration = 1;
};

} // namespace korvalin
