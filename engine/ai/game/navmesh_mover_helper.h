// NavmeshMoverHelper: one unit's movement arithmetic for a frame: an input direction becomes a
// velocity and a displacement, on the ground (the direction, optionally locked to the unit's
// facing or its reverse, times the speed) or in the air (the last velocity under gravity). The
// helper reads the unit's root node rotation and never moves the unit.
//
// The unit is kept as its UnitReference and resolved at every call: once it is gone, the calls
// that need it give nothing. Plain value; main thread only. Nothing fails.
#pragma once

#include "foundation/math/matrix.h"

namespace korvalin {

class Unit;

struct NavmeshMoverHelper {
    u32 unit; // UnitReference
    f32 gravity;
    u8 lock_direction;
    u8 lock_direction_backwards;
    u8 constant_movement;
    f32 slow;
    Vector3 velocity;

    // direction may be replaced by the unit's facing (the lock), which the caller sees. Stores
    // the velocity and returns the displacement.
    Vector3 calculate_movement(const Unit& on, Vector3& direction, bool grounded, f32 speed,
                               f32 dt);
};

// The y axis of q's rotation, which need not have unit length; (0, 1, 0) for a near-zero q.
Vector3 quaternion_forward(const Quaternion& q);
// The rotation of the unit's root node local transform.
Quaternion unit_root_rotation(const Unit& unit);

} // namespace korvalin
