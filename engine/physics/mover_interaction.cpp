// Stands in until movers move: nothing is pushed apart.
#include "physics/mover_interaction.h"

namespace korvalin {

void mover_interaction_pass(Mover* const*, u32, f32) {}

} // namespace korvalin
