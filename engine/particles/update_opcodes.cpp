// Stands in until the update opcodes are built: every row has no handler, so a runner consumes
// only the opcode word.
#include "particles/update_opcodes.h"

namespace korvalin {

const ParticleOpcode<UpdateProgramContext> particle_update_opcodes[particle_update_opcode_count] = {
    {0, nullptr},  {1, nullptr},  {2, nullptr},  {3, nullptr},  {4, nullptr},  {5, nullptr},
    {6, nullptr},  {7, nullptr},  {8, nullptr},  {9, nullptr},  {10, nullptr}, {11, nullptr},
    {12, nullptr}, {13, nullptr}, {14, nullptr}, {15, nullptr}, {16, nullptr}, {17, nullptr},
    {18, nullptr}, {19, nullptr}, {20, nullptr}, {21, nullptr}, {22, nullptr}, {23, nullptr},
    {24, nullptr}, {25, nullptr}, {26, nullptr},
};

} // namespace korvalin
