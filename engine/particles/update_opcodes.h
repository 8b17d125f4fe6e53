// The UPDATE program's opcode table: 27 opcodes that age, move, animate and collide a component's
// live particles and ask, through the command buffer (particle_program.h), for new particles,
// world queries and debug lines. Every opcode works on slots [0, count) of its view; the two that
// remove particles (age, plane_collision) move the last particle into the slot and examine it
// again, so the view's count shrinks at once.
//
// Conventions: T is the component's world matrix (row vectors, rows row0..row3), Ve the emitter
// velocity, life(x) = age / lifetime from two f32 channels; vector arithmetic uses all four lanes
// unless an opcode says x, y, z. Opcodes with state (wind, emit_rate, emit_bursts,
// height_grid_collision, follow_emitter) keep it in the component's working area, in program
// order, and take all-zero bytes as their first step.
//
// The table is read-only and shared by every thread that runs update programs. Operand blocks
// and states are trusted at run time: validate_update_program is what the effect's load checks
// them with.
#pragma once

#include "particles/particle_program.h"

namespace korvalin {

struct ParticleComponent;

enum UpdateOpcode : u32 {
    update_age = 0,
    update_integrate = 1,
    update_integrate_over_life = 2,
    update_accelerate = 3,
    update_animate_frame = 4,
    update_add_over_life = 5,
    update_ground_bounce = 6,
    update_emit_over_time = 7,
    update_emit_over_distance = 8,
    update_wind = 9,
    update_wrap_box = 10,
    update_emit_rate = 11,
    update_emit_bursts = 12,
    update_height_grid_collision = 13,
    update_rest_aging = 14,
    update_debug_lines = 15,
    update_follow_emitter = 16,
    update_beam = 17,
    update_variable_component = 18,
    update_multiply = 19,
    update_orbit = 20,
    update_raycast_collision = 21,
    update_plane_collision = 22,
    update_integrate_float = 23,
    update_sample_vector_field = 24,
    update_wander = 25,
    update_vector_field = 26,
};

constexpr u32 particle_update_opcode_count = 27;

extern const ParticleOpcode<UpdateProgramContext>
    particle_update_opcodes[particle_update_opcode_count];

// A plane distance that marks a particle without a collision plane yet.
constexpr f32 no_particle_plane = -10000.0f;

// The working-area bytes height_grid_collision's state takes when its 8-byte pointer sits at
// offset state_at of a working area that starts working_offset bytes into its (16-byte aligned)
// storage: the pointer, then the grid of n x n heights at the next 8-byte boundary.
u64 height_grid_state_bytes(u32 working_offset, u32 state_at, u32 n);

// Null when every instruction of the component's UPDATE program can run in place: opcodes inside
// the table, operand blocks inside the component, channel operands starting a channel of the
// element size they need, variable indices below variable_count (or none where allowed), spawn
// targets below component_count, curve keys ascending, every state inside the working area and no
// state inside a height grid, grids of n from 2 to HeightGrid::max_cells with a positive finite
// extent, emit_over_distance with a positive finite rate, embedded vector fields valid for their
// channels. Otherwise what is wrong. The component record itself must have been checked.
const char* validate_update_program(const ParticleComponent& component, u32 variable_count,
                                    u32 component_count);

} // namespace korvalin
