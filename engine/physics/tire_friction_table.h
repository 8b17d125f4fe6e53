// The process-wide tire friction table of vehicles: friction per drivable surface and tire type.
//
// Stands in until vehicles are built: there is no table, and rebuilding makes none.
#pragma once

#include "physics/physics_material_map.h"

namespace korvalin {

inline bool tire_friction_table_exists() {
    return false;
}

inline void rebuild_tire_friction_table(const PhysicsMaterialMap&) {}

} // namespace korvalin
