// The process-wide tire friction table of vehicles: friction per drivable surface and tire type,
// made from the worlds' materials of the global PhysicsProperties' drivable surfaces. The surface
// type of a material is its surface's position in the drivable surfaces; friction s for tire type
// t is value s of t's tire frictions (1 where the properties give none). Every world makes its own
// materials, so the table knows those of each world that asked for it, until that world goes.
//
// Main thread. Built by PhysicsWorld::create_materials when none exists and grown by it when one
// does; released with the last vehicle (vehicle.h). Failure: without memory, or without global
// properties or tire types, no table exists and vehicles are cast but not driven.
#pragma once

#include "physics/physics_material_map.h"

namespace korvalin {

namespace physx {
class VehicleDrivableSurfaceToTireFrictionPairs;
}

bool tire_friction_table_exists();
// Null when none exists.
const physx::VehicleDrivableSurfaceToTireFrictionPairs* tire_friction_table();
// Nothing happens when materials is empty; else the table knows these materials only.
void rebuild_tire_friction_table(const PhysicsMaterialMap& materials);
// When a table exists: it also knows the drivable materials among these.
void add_tire_friction_materials(const PhysicsMaterialMap& materials);
// The table no longer knows these materials (a world going away takes its materials along).
void forget_tire_friction_materials(const PhysicsMaterialMap& materials);
void release_tire_friction_table();

} // namespace korvalin
