// The process-wide tire friction table of vehicles: friction per drivable surface and tire type,
// made from a world's materials of the global PhysicsProperties' drivable surfaces. The surface
// type of a material is its surface's position in the drivable surfaces; friction s for tire type
// t is value s of t's tire frictions (1 where the properties give none).
//
// Main thread. Built by PhysicsWorld::create_materials when none exists; released with the last
// vehicle (vehicle.h). Failure: without memory, or without global properties or tire types, no
// table exists and vehicles are cast but not driven.
#pragma once

#include "physics/physics_material_map.h"

namespace korvalin {

namespace physx {
class VehicleDrivableSurfaceToTireFrictionPairs;
}

bool tire_friction_table_exists();
// Null when none exists.
const physx::VehicleDrivableSurfaceToTireFrictionPairs* tire_friction_table();
// Nothing happens when materials is empty.
void rebuild_tire_friction_table(const PhysicsMaterialMap& materials);
void release_tire_friction_table();

} // namespace korvalin
