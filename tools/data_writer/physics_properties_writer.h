// The "physics_properties" resource from text (the engine's physics/physics_properties.h reads
// it). One statement a line (statements.h); names become IdHash32 ids, and a name written "#"
// and 8 hexadecimal digits is that id itself. Every table is written sorted by id; the drivable
// surfaces and tire types keep the order they are given in, which is their index.
//
//   material NAME DYNAMIC STATIC RESTITUTION DENSITY [FRICTION_COMBINE [RESTITUTION_COMBINE]]
//                                  frictions, restitution and density; a combine is average, min,
//                                  multiply or max (average when absent)
//   shape_template NAME [FLAG...] [mask_a M] [mask_b M]
//                                  FLAG: no_simulation, no_contact_response, no_scene_queries,
//                                  swept, trigger; masks are whole numbers ("0x" for hexadecimal),
//                                  0 and 0x3FFFFFFFFFFFFFFF when absent
//   actor_template NAME [FLAG...] [mass M] [min_inertia_ratio R] [inertia X Y Z]
//                  [linear_damping D] [angular_damping D]
//                                  FLAG: dynamic, kinematic, collision_disabled,
//                                  no_contact_response, gravity_disabled; absent values are mass
//                                  0, ratio 0.1, inertia 0 0 0, damping 0.01 and 0.05
//   collision_filter NAME mask_a M mask_b M
//   drivable_surface MATERIAL      appends a declared material to the drivable surfaces
//   tire_type NAME                 appends a tire type
//   tire_friction TIRE_TYPE V...   a declared tire type's friction on each drivable surface, one
//                                  value per surface
//   byte_order little|big          the byte order of every field (little when absent)
//
// Tool code: std::invalid_argument naming the line for text that cannot be written, and for a
// name declared twice in one table.
#pragma once

#include <cstdint>
#include <string>

namespace korvalin::data_writer {

std::string write_physics_properties(const std::string& text);

} // namespace korvalin::data_writer
