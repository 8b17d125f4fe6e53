// The SPAWN program's opcode table: 18 opcodes that initialise the particles a spawn command has
// just added (positions, velocities, lifetimes, colours...). Every opcode works on the n new slots
// [count - n, count) of its view, one particle completely before the next, so the draws of one
// particle from the instance's seed are consecutive.
//
// Conventions: E is the emission matrix (row vectors); rotate(v) = v.x E0 + v.y E1 + v.z E2 and
// transform(v) = rotate(v) + E3; V the inherited velocity; vectors are written (x, y, z, 0).
//
// The table is read-only and shared by every thread that runs spawn programs. Operand blocks are
// trusted at run time: validate_spawn_program is what the effect's load checks them with.
#pragma once

#include "particles/particle_program.h"

namespace korvalin {

struct ParticleComponent;

enum SpawnOpcode : u32 {
    spawn_clear = 0,
    spawn_random_float = 1,
    spawn_cone_velocity = 2,
    spawn_sphere_position = 3,
    spawn_box_position = 4,
    spawn_random_integer = 5,
    spawn_inherit_velocity = 6,
    spawn_copy = 7,
    spawn_box_velocity = 8,
    spawn_random_axes = 9,
    spawn_random_direction = 10,
    spawn_cylinder_position = 11,
    spawn_cylindrical_velocity = 12,
    spawn_point_list_position = 13,
    spawn_skinned_point_position = 14,
    spawn_set_u32 = 15,
    spawn_set_vector = 16,
    spawn_vector_field = 17,
};

constexpr u32 particle_spawn_opcode_count = 18;

extern const ParticleOpcode<SpawnProgramContext>
    particle_spawn_opcodes[particle_spawn_opcode_count];

// Null when every instruction of the component's SPAWN program can run in place: opcodes inside
// the table, operand blocks inside the component, channel operands starting a channel of the
// element size the operand needs, variable indices below variable_count or none, point and matrix
// tables inside their block, embedded vector fields valid for their channels (which must start
// 16-byte aligned). Otherwise what is wrong. The component record itself must have been checked.
const char* validate_spawn_program(const ParticleComponent& component, u32 variable_count);

} // namespace korvalin
