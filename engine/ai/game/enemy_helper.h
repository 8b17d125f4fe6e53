// EnemyHelper: an enemy's steering arithmetic: its velocity blended toward a wanted one at a
// steering rate, and its facing turned toward a target (or a direction) by a weight, reported as
// a heading in [0, 1] and a turn angle for animation. It reads the unit's root node world pose
// and never moves the unit.
//
// The unit is kept as its UnitReference and resolved at every call: once it is gone, the calls
// give nothing. Plain value; main thread only. Nothing fails.
#pragma once

#include "foundation/math/matrix.h"

namespace korvalin {

class Unit;

struct EnemyMovement {
    Vector3 direction;
    f32 speed;
};

struct EnemyHeading {
    f32 heading; // 0.5 faces +y, 0.75 +x, 0.25 -x, 0 or 1 -y
    f32 turn;    // degrees, within [-45, 45]
};

struct EnemyHelper {
    u32 unit; // UnitReference
    f32 steering_rate;

    // desired = (b + a + c) x maximum speed in x and y; the current velocity moves toward it.
    EnemyMovement calculate_movement(const Vector3& a, f32 maximum_speed, const Vector3& b,
                                     const Vector3& c, const Vector3& current, f32 dt) const;
    // The weight kept by the current rotation is base^exponent.
    EnemyHeading rotation_to_target(const Unit& on, f32 base, f32 exponent, const Vector3& target,
                                    const Vector3& own) const;
    f32 rotation_no_target(const Unit& on, f32 base, f32 exponent, const Vector3& direction) const;
};

// The rotation whose y axis is along v and z axis as near world up as it can be; the identity
// for an exactly zero v.
Quaternion look_rotation(const Vector3& v);
// The angle from a to b in the xy plane's sense, from acos of their clamped dot product.
f32 signed_angle_2d(const Vector3& a, const Vector3& b);
// low for a NaN value.
f32 clamp_float(f32 value, f32 low, f32 high);

} // namespace korvalin
