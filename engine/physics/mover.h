// Mover: the character controller of a unit, a vertical capsule moved by explicit displacements
// through sweeps instead of by the simulation. Its position is the point at its feet. Contacts
// found while moving go to the unit's flow as events, through the world's event stream and mover
// references.
//
// Records live in their world's MoverPool; PhysicsWorld::create_mover hands one out and
// destroy_mover takes it back. Main thread only.
#pragma once

#include "foundation/math/vector3.h"

namespace korvalin {

class LineObject;
class PhysicsWorld;
class Unit;
struct MoverTemplate;

// Stands in until movers are built: the fields that units and event delivery read; nothing moves
// it.
class Mover {
public:
    static constexpr u32 script_tag = 0xC0FE81E1;

    // Whether a mover of the template would stand at position without overlapping an actor. No
    // mover needs to exist. Stands in until overlap queries are built: every place fits.
    static bool fits_at(PhysicsWorld&, const MoverTemplate&, const Vector3&) { return true; }

    const Vector3& position() const { return position_; }
    void set_position(const Vector3& position) { position_ = position; }
    // Its capsule and state into lines.
    void debug_draw(LineObject&) const {}

    u32 tag = script_tag;
    PhysicsWorld* world = nullptr;
    Unit* unit = nullptr;
    // Flow event words (node << 16 | input) for touching an actor or another mover; -1 for none.
    i32 actor_contact_event = -1;
    i32 mover_contact_event = -1;
    i32 serial = -1; // -1 until the first reference

private:
    Vector3 position_ = {0, 0, 0};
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
