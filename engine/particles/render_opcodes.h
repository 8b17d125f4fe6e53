// The RENDER program's opcode table: 17 opcodes that turn each particle into one output record of
// its visualizer (particle_program.h).
//
// The table is read-only and shared by every thread that runs render programs.
#pragma once

#include "particles/particle_program.h"

namespace korvalin {

constexpr u32 particle_render_opcode_count = 17;

extern const ParticleOpcode<RenderProgramContext>
    particle_render_opcodes[particle_render_opcode_count];

} // namespace korvalin
