// The UPDATE program's opcode table: 27 opcodes that move, age, collide and remove particles and
// ask for new ones through the command buffer (particle_program.h).
//
// The table is read-only and shared by every thread that runs update programs.
#pragma once

#include "particles/particle_program.h"

namespace korvalin {

constexpr u32 particle_update_opcode_count = 27;

extern const ParticleOpcode<UpdateProgramContext>
    particle_update_opcodes[particle_update_opcode_count];

} // namespace korvalin
