/*
 * Checks joints from their description to their end: how the frames and cone angle reach the PhysX
 * joint, when a joint counts as broken, and who frees its record. A JointRecord wraps the PhysX
 * joint and is made and destroyed through the world. break_joints only asks for a break, which
 * takes effect in the next step, so the tests step the world before they expect is_broken to
 * change. Destroying a joined actor also breaks the joint, but its record lives until
 * destroy_joint or the end of the world.
 */
#include "foundation/math/math_values.h"
#include "physics/joint.h"
#include "platform/physx/joint.h"
#include "platform/physx/rigid_actor.h"
#include "tests/physics/physics_fixture.h"
#include "tests/support/log_capture.h"

#include <cmath>

namespace korvalin::test {
namespace {

// Anchors on the actors' origins; a side without an actor at world (0, 0, 5).
JointDescription joint_description(f32 cone_angle = JointDescription::no_cone_limit) {
    // In frames, entries 0, 2 and 4 are the x axis, y axis and anchor of the first side; entry 5
    // is the anchor of the second.
    JointDescription description;
    description.frames[5] = {0, 0, 5};
    description.set_cone_angle(cone_angle);
    return description;
}

physx::SphericalJoint& layer_joint(const JointRecord& record) {
    // The cast is unchecked and holds for joints of the spherical type, which joint_description
    // leaves in place.
    return *static_cast<physx::SphericalJoint*>(record.joint);
}

class JointTest : public ActorWorldTest {
protected:
    Actor* ball(f32 z) { return create({sphere_shape(0.2f)}, dynamic, translation(0, 0, z)); }
    void update(int frames) {
        for (int i = 0; i < frames; ++i)
            world->update(1.0f / 60.0f);
    }
};

TEST_F(JointTest, AJointWithoutSecondActorHoldsTheFirstAtTheWorldFrame) {
    Actor* body = ball(5);
    JointRecord* record = world->create_joint(joint_description(), body, nullptr);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(layer_joint(*record).user_data, record);
    physx::RigidActor* sides[2];
    record->joint->actors(sides[0], sides[1]);
    EXPECT_EQ(sides[0], body->physx_actor);
    EXPECT_EQ(sides[1], nullptr);
    // A side without an actor has its frame in world coordinates, so the anchor's 5 arrives
    // unchanged.
    EXPECT_EQ(record->joint->local_pose(1).p.z, 5.0f);
    update(60);
    // The updates add up to one second, in which a ball falling freely would be far outside the
    // tolerance.
    EXPECT_NEAR(math::row(body->pose(), 3).z, 5.0f, 0.02f);
    EXPECT_FALSE(record->is_broken());
    EXPECT_EQ(world->joint_count(), 1u);
    world->destroy_joint(record);
    EXPECT_EQ(world->joint_count(), 0u);
}

// Rows x, y, x cross y: x axis (0, 1, 0) and y axis (-1, 0, 0) are a quarter turn about z.
TEST_F(JointTest, FramesAreTheDescriptionsAxesAndAnchors) {
    Actor* body = ball(5);
    JointDescription description = joint_description();
    description.frames[0] = {0, 1, 0};
    description.frames[2] = {-1, 0, 0};
    description.frames[4] = {0.5f, 0, 0};
    JointRecord* record = world->create_joint(description, body, nullptr);
    physx::Transform frame = record->joint->local_pose(0);
    // The anchor becomes the frame's position and the axes become its rotation.
    EXPECT_EQ(frame.p.x, 0.5f);
    // A quarter turn about z.
    EXPECT_NEAR(frame.q.z, std::sqrt(0.5f), 1e-5f);
    EXPECT_NEAR(std::fabs(frame.q.w), std::sqrt(0.5f), 1e-5f);
    world->destroy_joint(record);
}

TEST_F(JointTest, AConeAngleLimitsTheJointAndNoLimitKeepsTheDefaultCone) {
    Actor* body = ball(5);
    JointRecord* free = world->create_joint(joint_description(), body, nullptr);
    JointRecord* limited = world->create_joint(joint_description(0.5f), body, nullptr);
    // A default-constructed cone serves as the reference, so the test holds whatever PhysX's
    // default angle is.
    physx::JointLimitCone default_cone;
    EXPECT_EQ(layer_joint(*free).limit_cone().y_angle, default_cone.y_angle);
    EXPECT_EQ(layer_joint(*free).spherical_joint_flags(), 0u);
    physx::JointLimitCone cone = layer_joint(*limited).limit_cone();
    // The one angle of the description limits both directions of the cone.
    EXPECT_EQ(cone.y_angle, 0.5f);
    EXPECT_EQ(cone.z_angle, 0.5f);
    EXPECT_EQ(cone.contact_distance, 0.01f);
    EXPECT_EQ(layer_joint(*limited).spherical_joint_flags(),
              u32(physx::spherical_joint_flag_limit_enabled));
}

TEST_F(JointTest, AJointTypeOtherThanSphericalMakesNoJoint) {
    LogCapture log;
    JointDescription description = joint_description();
    description.type = 1;
    EXPECT_EQ(world->create_joint(description, ball(5), nullptr), nullptr);
    EXPECT_TRUE(log.contains("of type 1 not made"));
    EXPECT_EQ(world->joint_count(), 0u);
}

TEST_F(JointTest, BreakJointsBreaksTheJointOfThePairInEitherOrderAtTheNextStep) {
    Actor* a = ball(5);
    Actor* b = ball(4);
    Actor* hook = create({sphere_shape(0.2f)}, 0, translation(0, 0, 6));
    JointDescription link = joint_description();
    link.frames[5] = {0, 0, 1};
    struct Case {
        Actor* first;
        Actor* second;
        bool breaks_link, breaks_anchor;
    };
    const Case cases[] = {
        {a, b, true, false},       {b, a, true, false},
        {a, nullptr, false, true}, {a, hook, false, true}, // a static second actor counts as none
        {hook, a, false, false},   {b, nullptr, false, false},
    };
    // Each case gets two fresh joints, b to a and a to the world, so one call can be seen to break
    // one and spare the other. With b and no second actor nothing breaks, since b has no joint to
    // the world.
    for (const Case& c : cases) {
        JointRecord* linked = world->create_joint(link, b, a);
        JointRecord* anchored = world->create_joint(joint_description(), a, nullptr);
        world->break_joints(c.first, c.second);
        EXPECT_FALSE(linked->is_broken()) << "not before the step";
        step(*world);
        EXPECT_EQ(linked->is_broken(), c.breaks_link);
        EXPECT_EQ(anchored->is_broken(), c.breaks_anchor) << &c - cases;
        // Both joints go before the next case; left in place, they would still match its pairs.
        world->destroy_joint(linked);
        world->destroy_joint(anchored);
    }
}

// A script may ask between a step's start and its fetch (an asynchronous step): the answer is the
// step's own, not the one before it.
TEST_F(JointTest, ARecordReadDuringAStepWaitsForTheStepAndSeesItsBreak) {
    Actor* body = ball(5);
    JointRecord* record = world->create_joint(joint_description(), body, nullptr);
    world->break_joints(body, nullptr);
    world->scene()->simulate(1.0f / 60.0f);
    // Without a pending step the read below would have nothing to wait for and the test would
    // prove nothing.
    ASSERT_TRUE(world->scene()->step_pending());
    EXPECT_TRUE(record->is_broken());
    EXPECT_FALSE(world->scene()->step_pending()) << "the read waited for the step";
    world->destroy_joint(record);
}

TEST_F(JointTest, AJointOfADestroyedActorCountsAsBrokenAndTheWorldFreesItsRecords) {
    sdk.destroy_world(make()); // what a first world keeps for good is not counted
    u64 before = default_allocator().total_allocated();
    PhysxWorld* other = make();
    Actor* body = create_actor(*other, {sphere_shape(0.2f)}, dynamic, translation(0, 0, 5));
    Actor* kept = create_actor(*other, {sphere_shape(0.2f)}, dynamic, translation(0, 0, 4));
    JointRecord* record = other->create_joint(joint_description(), body, nullptr);
    other->create_joint(joint_description(), kept, nullptr);
    other->create_joint(joint_description(), kept, nullptr);
    other->destroy_actor(body);
    // No step is needed here: losing the actor is enough. The record can still be read and has to
    // be destroyed like any other.
    EXPECT_TRUE(record->is_broken());
    other->destroy_joint(record);
    EXPECT_EQ(other->joint_count(), 2u);
    // The two joints of this actor are left undestroyed on purpose, so that destroy_world has
    // records to free.
    other->destroy_actor(kept);
    sdk.destroy_world(other);
    EXPECT_EQ(default_allocator().total_allocated(), before) << "the two records left went too";
}

} // namespace
} // namespace korvalin::test
