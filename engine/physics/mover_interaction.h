// The mover interaction pass: movers do not push each other while they move (a moving mover
// stops at another's capsule), so once per world update every pair of overlapping movers whose
// filters collide is pushed apart horizontally. The push is not applied at once: it is added to
// each mover's pending displacement, which its next move carries out with full collision.
//
// Called by PhysicsWorld::update once per update, after the substeps, on the main thread. The
// box array comes from the thread's temporary memory; without it nothing is pushed.
#pragma once

#include "foundation/math/vector3.h"

namespace korvalin {

class Mover;

// movers: the world's live movers; dt: the step the update was called with.
void mover_interaction_pass(Mover* const* movers, u32 count, f32 dt);

// What a's pending displacement gains from overlapping b (b gains its negation): half the
// overlap of their segments' distance with the sum of their inner radii, at most 2 dt, along the
// line between the segments' closest points with its part along a's up removed.
Vector3 mover_pair_push(const Mover& a, const Mover& b, f32 dt);

} // namespace korvalin
