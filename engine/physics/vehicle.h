// Vehicle: a drivable body of a unit: one dynamic actor of the unit carrying the chassis and
// wheel shapes, and the nodes of the unit's scene graph that follow the chassis and each wheel
// (follow modes 1 the whole pose, 2 the position only, 3 the rotation only).
//
// Records belong to their world's vehicle pool; PhysicsWorld::create_vehicle hands one out and
// destroy_vehicle takes it back. The body belongs to the unit's actor, not to the vehicle. Main
// thread only. The node indices are the unit's; the indexed reads trust their index except the
// wheel pose and the wheel node, which refuse one past the wheels that have nodes.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"

namespace korvalin {

class PhysicsWorld;
class Unit;

struct AttachedNode {
    i32 node;
    u32 mode; // 1, 2 or 3
};

struct WheelNodes {
    explicit WheelNodes(Allocator& allocator) : attached(allocator) {}

    i32 node = -1;
    PodArray<AttachedNode> attached;
};

// Stands in until vehicles are built: the node table and the poses last given to it; nothing
// drives it.
class Vehicle {
public:
    static constexpr u32 script_tag = 0x1CC8461A;

    explicit Vehicle(Allocator& allocator)
        : chassis_attached(allocator), wheels(allocator), wheel_poses(allocator) {}

    // The chassis shape's world pose.
    const Matrix4x4& chassis_pose() const { return chassis_world; }
    // Wheels the drive simulates.
    u32 wheel_count() const { return wheel_poses.size(); }
    // Wheel i's shape's world pose; false for a wheel without nodes or past the drive's.
    bool wheel_pose(u32 wheel, Matrix4x4& out) const {
        if (wheel >= wheels.size() || wheel >= wheel_poses.size())
            return false;
        out = wheel_poses[wheel];
        return true;
    }
    // -1 for a wheel without nodes.
    i32 wheel_node(u32 wheel) const { return wheel < wheels.size() ? wheels[wheel].node : -1; }

    u32 tag = script_tag;
    PhysicsWorld* world = nullptr;
    Unit* unit = nullptr;
    u32 value = 0;      // the description's, kept
    u32 actor_name = 0; // IdHash32
    i32 chassis_node = -1;
    PodArray<AttachedNode> chassis_attached;
    Array<WheelNodes> wheels;
    Matrix4x4 chassis_world = Matrix4x4::identity();
    PodArray<Matrix4x4> wheel_poses;
};

} // namespace korvalin
