// Mover: the character controller of a unit, a vertical capsule moved by explicit displacements
// rather than by the simulation. Its position is the point at the feet.
//
// Records belong to their world's MoverPool; PhysicsWorld::create_mover hands one out and
// destroy_mover takes it back. Main thread only.
#pragma once

#include "foundation/math/vector3.h"

namespace korvalin {

class PhysicsWorld;
class Unit;

// Stands in until movers are built: the fields units and the world's event reader use; nothing
// moves it.
class Mover {
public:
    static constexpr u32 script_tag = 0xC0FE81E1;

    const Vector3& position() const { return position_; }
    void set_position(const Vector3& position) { position_ = position; }

    u32 tag = script_tag;
    PhysicsWorld* world = nullptr;
    Unit* unit = nullptr;
    i32 actor_contact_event = -1; // flow event ids, -1 none
    i32 mover_contact_event = -1;
    i32 serial = -1;

private:
    Vector3 position_ = {0, 0, 0};
};

} // namespace korvalin
