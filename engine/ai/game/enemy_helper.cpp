/*
 * Computes how an enemy moves and turns as plain arithmetic on the arguments, the steering rate
 * and the unit's root world pose. Both rotation methods share one path: look_rotation makes a goal
 * rotation, blended_forward mixes it with the current one, and heading_of reduces the blend's
 * forward axis to a single number.
 */
#include "ai/game/enemy_helper.h"

#include "ai/game/navmesh_mover_helper.h"
#include "world/unit.h"

#include <cmath>

namespace korvalin {

namespace {

constexpr f32 pi = 3.14159265358979f;

f32 length(const Vector3& v) {
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

Vector3 direction(const Vector3& v, f32 shortest) {
    f32 l = length(v);
    // A NaN length fails the comparison too, so it gives zero like a vector that is too short.
    return l >= shortest ? Vector3{v.x / l, v.y / l, v.z / l} : Vector3{0, 0, 0};
}

// The current rotation's weight w kept against goal g, on the hemisphere of the current one,
// then the heading of the blend's forward axis.
Vector3 blended_forward(const Quaternion& c, const Quaternion& g, f32 w) {
    f32 dot = c.x * g.x + c.y * g.y + c.z * g.z + c.w * g.w;
    Quaternion r;
    // A quaternion and its negative are the same rotation, so a goal on the far hemisphere is
    // negated to blend along the shorter arc. A w of 1 keeps c, 0 takes g.
    if (dot >= 0)
        r = {g.x + (c.x - g.x) * w, g.y + (c.y - g.y) * w, g.z + (c.z - g.z) * w,
             g.w + (c.w - g.w) * w};
    else
        r = {-g.x + (c.x + g.x) * w, -g.y + (c.y + g.y) * w, -g.z + (c.z + g.z) * w,
             -g.w + (c.w + g.w) * w};
    f32 l = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w);
    r = l >= 0.00001f ? Quaternion{r.x / l, r.y / l, r.z / l, r.w / l} : Quaternion{0, 0, 0, 1};
    return direction(quaternion_forward(r), 0.0001f);
}

f32 heading_of(const Vector3& f) {
    // For +x, atan2(1, 0) is pi / 2, and (pi / 2 + pi) / (2 * pi) is 0.75. A zero vector gives
    // 0.5.
    return clamp_float((std::atan2(f.x, f.y) + pi) / (2 * pi), 0, 1);
}

Quaternion world_rotation(const Unit& unit) {
    return Quaternion::from_matrix(unit.graph().worlds[0]);
}

} // namespace

f32 clamp_float(f32 value, f32 low, f32 high) {
    if (!(value >= low))
        return low;
    return value > high ? high : value;
}

Quaternion look_rotation(const Vector3& v) {
    if (v.x == 0 && v.y == 0 && v.z == 0)
        return {0, 0, 0, 1};
    const Vector3 f = direction(v, 0.0001f);
    // World up with its part along f taken out: (0, 0, 1) - f * f.z.
    const Vector3 u = direction({-f.x * f.z, -f.y * f.z, 1 - f.z * f.z}, 0.0001f);
    const Vector3 r{f.y * u.z - f.z * u.y, f.z * u.x - f.x * u.z, f.x * u.y - f.y * u.x};
    Matrix4x4 m = Matrix4x4::identity();
    const Vector3 axes[3] = {r, f, u};
    for (int row = 0; row < 3; ++row) {
        m.m[row][0] = axes[row].x;
        m.m[row][1] = axes[row].y;
        m.m[row][2] = axes[row].z;
    }
    return Quaternion::from_matrix4(m);
}

f32 signed_angle_2d(const Vector3& a, const Vector3& b) {
    // Rounding can push the dot product of unit vectors just past 1, where acos gives NaN.
    f32 angle = std::acos(clamp_float(a.x * b.x + a.y * b.y + a.z * b.z, -1, 1));
    // From +y to +x the cross term is -1, so a turn to the right is negative.
    return a.x * b.y - b.x * a.y < 0 ? -angle : angle;
}

EnemyMovement EnemyHelper::calculate_movement(const Vector3& a, f32 maximum_speed, const Vector3& b,
                                              const Vector3& c, const Vector3& current,
                                              f32 dt) const {
    const f32 desired_x = (b.x + a.x + c.x) * maximum_speed;
    const f32 desired_y = (b.y + a.y + c.y) * maximum_speed;
    // With 4 wanted along x, a standing enemy, a rate of 5 and a dt of 0.1, half the gap closes
    // and nx is 2.
    const f32 nx = current.x + (desired_x - current.x) * steering_rate * dt;
    const f32 ny = current.y + (desired_y - current.y) * steering_rate * dt;
    const f32 speed = std::sqrt(nx * nx + ny * ny);
    EnemyMovement movement;
    movement.direction = speed >= 0.0001f ? Vector3{nx / speed, ny / speed, 0} : Vector3{0, 0, 0};
    movement.speed = speed < maximum_speed ? speed : maximum_speed;
    return movement;
}

EnemyHeading EnemyHelper::rotation_to_target(const Unit& on, f32 base, f32 exponent,
                                             const Vector3& target, const Vector3& own) const {
    const Vector3 d = direction({target.x - own.x, target.y - own.y, target.z - own.z}, 0.0001f);
    const Vector3 f =
        blended_forward(world_rotation(on), look_rotation(d), std::pow(base, exponent));
    EnemyHeading result;
    result.heading = heading_of(f);
    // Four times the angle in degrees that is left after the blend: 0.1 radian (5.7 degrees) gives
    // 22.9, and from 11.25 degrees on the clamp holds it at 45.
    result.turn = clamp_float(signed_angle_2d(f, d) * 360 * (1 / pi) * 2, -45, 45);
    return result;
}

f32 EnemyHelper::rotation_no_target(const Unit& on, f32 base, f32 exponent,
                                    const Vector3& v) const {
    return heading_of(
        blended_forward(world_rotation(on), look_rotation(v), std::pow(base, exponent)));
}

} // namespace korvalin
