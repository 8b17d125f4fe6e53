// The settings block "physx": the start-up values of the physics library and the physics
// defaults of every world the scripts make.
//
// Pure: reads the settings view and writes the two records; any thread. Nothing fails: a value
// of the wrong kind gives the key's default.
#pragma once

#include "foundation/config/binary_config.h"
#include "physics/physics_sdk.h"
#include "world/world.h"

namespace korvalin {

// Each key comes from the platform block physx.win32 when that block holds it, else from
// "physx", else keeps the value the record already has. A key the platform block holds hides the
// "physx" value even when it has the wrong kind. Float keys also accept integers; integer and
// boolean keys accept only their own kind. Of world_defaults only the physics defaults with a key
// change: apex_lod_resource_budget, step_frequency, max_substeps, async_timestep and
// swept_integration.
void read_physx_settings(BinaryConfigValue settings, PhysxSettings& physx,
                         WorldConfig& world_defaults);

// The booleans "draw_actors", "draw_raycasts", "draw_overlaps", "draw_movers" and
// "draw_vehicles", by the same rule; each is false without its key.
PhysicsDebugSwitches read_physics_debug_switches(BinaryConfigValue settings);

} // namespace korvalin
