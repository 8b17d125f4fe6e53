// The mover interaction pass: movers that overlap each other are pushed apart horizontally, by
// displacements their next moves carry out.
//
// Called by PhysicsWorld::update once per update, after the substeps, on the main thread.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class Mover;

// movers: the world's live movers; dt: the step the update was called with.
void mover_interaction_pass(Mover* const* movers, u32 count, f32 dt);

} // namespace korvalin
