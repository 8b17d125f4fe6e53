/*
 * Turns an input direction into a velocity and one frame's displacement. The stored velocity links
 * the calls: a grounded call overwrites it, an airborne one scales it and takes gravity off, so a
 * fall carries on from the last step on the ground.
 */
#include "ai/game/navmesh_mover_helper.h"

#include "world/unit.h"

namespace korvalin {

Vector3 quaternion_forward(const Quaternion& q) {
    f32 squared = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    if (!(squared > 0.00001f))
        return {0, 1, 0};
    // Dividing by the squared length gives a unit vector whatever the scale of q: (0, 0, 1, 1) has
    // k = 1 and gives (-1, 0, 0).
    f32 k = 2 / squared;
    return {k * (q.x * q.y - q.w * q.z), 1 - k * (q.x * q.x + q.z * q.z),
            k * (q.y * q.z + q.w * q.x)};
}

Quaternion unit_root_rotation(const Unit& unit) {
    Matrix3x3 rotation;
    const NodeTransform& root = unit.graph().locals[0];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            rotation.m[r][c] = root.rotation[r][c];
    }
    return Quaternion::from_matrix3(rotation);
}

Vector3 NavmeshMoverHelper::calculate_movement(const Unit& on, Vector3& d, bool grounded, f32 speed,
                                               f32 dt) {
    if (!constant_movement && (lock_direction || lock_direction_backwards) &&
        d.x * d.x + d.y * d.y + d.z * d.z > 0.0001f) {
        d = quaternion_forward(unit_root_rotation(on));
        // With both locks set the reverse wins.
        if (lock_direction_backwards)
            d = {-d.x, -d.y, -d.z};
    }
    if (grounded)
        velocity = {d.x * speed * slow, d.y * speed * slow, d.z * speed * slow};
    else
        velocity = {slow * velocity.x, slow * velocity.y, slow * velocity.z - dt * gravity};
    return {velocity.x * dt, velocity.y * dt, velocity.z * dt};
}

} // namespace korvalin
