/*
 * Checks the quaternion product, the global pose of a shape and the search for a collision filter
 * by id against values worked out by hand. The pose test creates an actor in a physics world,
 * while the other two need no world.
 */
#include "physics/physics_properties.h"
#include "physics/shape_pose.h"
#include "platform/physx/rigid_actor.h"
#include "tests/physics/physics_fixture.h"

#include <cmath>

namespace korvalin::test {
namespace {

// Compares component by component, so q and -q count as different although they are the same
// rotation.
void expect_quat(const physx::Quat& q, const physx::Quat& expected) {
    EXPECT_NEAR(q.x, expected.x, 1e-6f);
    EXPECT_NEAR(q.y, expected.y, 1e-6f);
    EXPECT_NEAR(q.z, expected.z, 1e-6f);
    EXPECT_NEAR(q.w, expected.w, 1e-6f);
}

TEST(ShapePose, QuaternionProductsOfTheIdentityAndOfAConjugate) {
    const physx::Quat q = {0.1f, -0.7f, 0.3f, 2.0f}; // not of unit length on purpose
    expect_quat(quaternion_multiply({0, 0, 0, 1}, q), q);
    expect_quat(quaternion_multiply(q, {0, 0, 0, 1}), q);
    f32 norm = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    // The squares sum to 0.01 + 0.49 + 0.09 + 4 = 4.59; a product that normalised its result would
    // give 1 here.
    expect_quat(quaternion_multiply(q, {-q.x, -q.y, -q.z, q.w}), {0, 0, 0, norm});
    // A quarter turn about z after a quarter turn about x: b applies first.
    f32 h = std::sqrt(0.5f);
    // Swapping the factors would flip the sign of y, since the cross product of z and x is +y and
    // that of x and z is -y.
    expect_quat(quaternion_multiply({0, 0, h, h}, {h, 0, 0, h}), {0.5f, 0.5f, 0.5f, 0.5f});
}

TEST_F(ActorWorldTest, AShapesGlobalPoseIsItsLocalPoseCarriedByItsActor) {
    // The actor turned a quarter about z at (1, 2, 3); its second shape sits 2 along its x.
    Matrix4x4 pose = translation(1, 2, 3);
    // Row 0 is where the actor's x axis points, here +y, so the second shape's (2, 0, 0) turns
    // into (0, 2, 0) and lands at (1, 4, 3).
    pose.m[0][0] = 0, pose.m[0][1] = 1, pose.m[1][0] = -1, pose.m[1][1] = 0;
    Actor* actor =
        create({sphere_shape(0.5f), sphere_shape(0.5f, 0, translation(2, 0, 0))}, 0, pose);
    physx::Transform actor_pose = actor->physx_actor->global_pose();
    physx::Transform first = shape_global_pose(*shape_of(*actor, 0));
    expect_quat(first.q, actor_pose.q);
    EXPECT_NEAR(first.p.x, 1, 1e-5f);
    EXPECT_NEAR(first.p.y, 2, 1e-5f);
    EXPECT_NEAR(first.p.z, 3, 1e-5f);
    physx::Transform second = shape_global_pose(*shape_of(*actor, 1));
    EXPECT_NEAR(second.p.x, 1, 1e-5f);
    EXPECT_NEAR(second.p.y, 4, 1e-5f);
    EXPECT_NEAR(second.p.z, 3, 1e-5f);
}

TEST(CollisionFilterLookup, AOneEntryTableFindsItsIdAndGivesTheDefaultForAnyOther) {
    PhysicsProperties properties(default_allocator());
    properties.collision_filters.push_back({0x80000000u, {0x12, 0x34}});
    const u32 ids[] = {0x80000000u, 0u, 0x7FFFFFFFu, 0x80000001u, 0xFFFFFFFFu};
    for (u32 id : ids) {
        // Starts from values that neither outcome gives, so a miss that left the filter unwritten
        // would show.
        CollisionFilter filter{9, 9};
        bool found = properties.collision_filter(id, filter);
        EXPECT_EQ(found, id == 0x80000000u) << id;
        EXPECT_EQ(filter.mask_a, found ? 0x12u : 0u) << id;
        EXPECT_EQ(filter.mask_b, found ? 0x34u : 0x3FFFFFFFFFFFFFFFull) << id;
    }
}

} // namespace
} // namespace korvalin::test
