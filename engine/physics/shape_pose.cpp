/*
 * Composes an actor's global pose with a shape's local one, with the quaternion product and the
 * rotation of the offset written out by component; nothing here normalises, so the rotations must
 * already have unit length.
 */
#include "physics/shape_pose.h"

#include "platform/physx/rigid_actor.h"

namespace korvalin {

physx::Quat quaternion_multiply(const physx::Quat& a, const physx::Quat& b) {
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y + a.y * b.w + a.z * b.x - a.x * b.z,
            a.w * b.z + a.z * b.w + a.x * b.y - a.y * b.x,
            a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

physx::Transform shape_global_pose(const physx::Shape& shape) {
    physx::Transform g = shape.actor().global_pose();
    const physx::Transform& l = shape.local_pose();
    // v rotated by q: 2(w^2 - 1/2) v + 2w (q.xyz x v) + 2(q.xyz . v) q.xyz.
    const physx::Quat& q = g.q;
    const physx::Vec3& v = l.p;
    // A half turn about z (w = 0, z = 1) gives a = -1 and w2 = 0, so an offset of (1, 0, 0)
    // becomes (-1, 0, 0) before the actor's position is added.
    float a = 2.0f * (q.w * q.w - 0.5f);
    float d = 2.0f * (q.x * v.x + q.y * v.y + q.z * v.z);
    float w2 = 2.0f * q.w;
    physx::Vec3 cross = {q.y * v.z - q.z * v.y, q.z * v.x - q.x * v.z, q.x * v.y - q.y * v.x};
    physx::Vec3 p = {a * v.x + w2 * cross.x + d * q.x + g.p.x,
                     a * v.y + w2 * cross.y + d * q.y + g.p.y,
                     a * v.z + w2 * cross.z + d * q.z + g.p.z};
    return {quaternion_multiply(g.q, l.q), p};
}

} // namespace korvalin
