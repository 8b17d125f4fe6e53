// Stands in until the render opcodes are built: every row has no handler, so a runner consumes
// only the opcode word.
#include "particles/render_opcodes.h"

namespace korvalin {

const ParticleOpcode<RenderProgramContext> particle_render_opcodes[particle_render_opcode_count] = {
    {0, nullptr},  {1, nullptr},  {2, nullptr},  {3, nullptr},  {4, nullptr},  {5, nullptr},
    {6, nullptr},  {7, nullptr},  {8, nullptr},  {9, nullptr},  {10, nullptr}, {11, nullptr},
    {12, nullptr}, {13, nullptr}, {14, nullptr}, {15, nullptr}, {16, nullptr},
};

} // namespace korvalin
