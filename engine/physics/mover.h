// Mover: the character controller of a unit, a vertical capsule moved by explicit displacements
// through sweeps instead of by the simulation. Contacts found while moving go to the unit's flow
// as events, through the world's event stream and mover references.
//
// Records live in their world's MoverPool; main thread only.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class PhysicsWorld;
class Unit;

// Stands in until movers are built: the fields that event delivery reads; no mover is made.
class Mover {
public:
    PhysicsWorld* world = nullptr;
    Unit* unit = nullptr;
    // Flow event words (node << 16 | input) for touching an actor or another mover; -1 for none.
    i32 actor_contact_event = -1;
    i32 mover_contact_event = -1;
    i32 serial = -1; // -1 until the first reference
};

// A Mover pointer with the serial it had when the reference was made; 16 bytes in event records.
struct MoverReference {
    Mover* mover;
    i32 serial;
};
static_assert(sizeof(MoverReference) == 16);

// The mover while it keeps the reference's serial, else null.
inline Mover* resolve_mover_reference(const MoverReference& reference) {
    Mover* mover = reference.mover;
    return mover && mover->serial == reference.serial ? mover : nullptr;
}

} // namespace korvalin
