/*
 * Hangs balls on spherical joints and checks how the joints hold, limit, break and report errors.
 * A joint has two slots, each an actor with a frame in that actor's own space; a null actor stands
 * for the world, and its frame is then in world coordinates. Balls start outside the scene, so a
 * test adds them itself before stepping at 1/60 s under a gravity of 9.82 along -z. Expected
 * heights follow from free fall or from the joint's geometry, with tolerances for solver drift.
 */
#include "tests/platform_physx/physx_fixture.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace korvalin::test {
namespace {

using physx::Vec3;

float distance(const Vec3& a, const Vec3& b) {
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                     (a.z - b.z) * (a.z - b.z));
}

// A pose whose x axis points down (a quarter turn about y).
physx::Transform pointing_down(float x, float y, float z) {
    // The sine and cosine of 45 degrees, half of the quarter turn: (0, s, 0, s) takes (1, 0, 0) to
    // (0, 0, -1).
    float s = std::sqrt(0.5f);
    return {{0.0f, s, 0.0f, s}, {x, y, z}};
}

class JointTest : public ActorTest {
protected:
    // A small ball in no scene yet.
    physx::RigidDynamic* ball(float x, float y, float z) {
        physx::RigidDynamic* body = physics->create_rigid_dynamic(at(x, y, z));
        body->create_shape(physx::SphereGeometry{0.2f}, &material, 1, physx::Transform())
            ->set_simulation_filter_data(solid);
        return body;
    }
};

TEST_F(JointTest, ABodyHangsFromTheWorldOnEitherSlotAtItsFrameThroughACentreOfMassChange) {
    const Vec3 anchor{0, 0, 5};
    for (uint32_t world_slot : {0u, 1u}) {
        physx::RigidDynamic* body = ball(1, 0, 5);
        scene->add_actor(*body);
        // One metre back from a ball at x = 1 lands on the anchor at x = 0, so the two frames
        // coincide and the joint starts without error.
        physx::Transform body_frame = at(-1, 0, 0);
        physx::Transform world_frame = at(anchor.x, anchor.y, anchor.z);
        physx::SphericalJoint* joint =
            world_slot == 0
                ? physx::spherical_joint_create(*physics, nullptr, world_frame, body, body_frame)
                : physx::spherical_joint_create(*physics, body, body_frame, nullptr, world_frame);
        ASSERT_NE(joint, nullptr);
        physx::RigidActor* actors[2];
        joint->actors(actors[0], actors[1]);
        // The null actor must come back in the slot it was given in, not be moved to a fixed one.
        EXPECT_EQ(actors[world_slot], nullptr);
        EXPECT_EQ(actors[1 - world_slot], body);
        // The body's frame is its centre of mass; the joint's frame stays in the actor's.
        body->set_cmass_local_pose(at(0.3f, 0, 0));
        float lowest = 5.0f;
        for (int i = 0; i < 60; ++i) {
            step();
            Vec3 position = body->global_pose().p;
            lowest = std::min(lowest, position.z);
            // This measures the actor's origin, not its centre of mass. Had the joint frame moved
            // with the centre of mass, the arm would be off by the 0.3 m shift, far beyond the
            // 0.05 tolerance.
            ASSERT_NEAR(distance(position, anchor), 1.0f, 0.05f) << "slot " << world_slot;
        }
        // Hanging straight down would be z = 4, so the ball has to come almost to the bottom
        // within the 60 steps.
        EXPECT_LT(lowest, 4.1f) << "it swings down";
        EXPECT_FALSE(joint->is_broken());
        joint->release();
        body->release();
    }
    EXPECT_TRUE(callbacks.taken_codes().empty());
}

// A ball hangs 1 m below the anchor with both frames' x axes down, then is kicked sideways and
// spun about the hanging axis.
TEST_F(JointTest, AnEnabledConeLimitsTheSwingAndLeavesTheTwistFree) {
    // The swing bounds are in radians from straight down. A cone of 0.3 may be overshot up to
    // 0.45, while 0.2 proves that the ball swung at all; the unlimited bound of 3.2 lies just
    // above pi, the largest value acos returns.
    struct Case {
        bool limited;
        float least_swing, most_swing;
    };
    const Case cases[] = {{false, 0.8f, 3.2f}, {true, 0.2f, 0.45f}};
    for (const Case& c : cases) {
        physx::RigidDynamic* body = ball(0, 0, 4);
        scene->add_actor(*body);
        physx::SphericalJoint* joint = physx::spherical_joint_create(
            *physics, nullptr, pointing_down(0, 0, 5), body, pointing_down(0, 0, 1));
        EXPECT_EQ(joint->limit_cone().y_angle, 1.5707964f) << "the default cone";
        physx::JointLimitCone cone;
        cone.y_angle = cone.z_angle = 0.3f;
        joint->set_limit_cone(cone);
        // The cone is set in both cases, so the flag alone decides whether it acts.
        joint->set_spherical_joint_flag(physx::spherical_joint_flag_limit_enabled, c.limited);
        body->set_linear_velocity({5, 0, 0});
        // The spin is about z, which is the x axis of both joint frames while the ball hangs: pure
        // twist, which the cone must not stop.
        body->set_angular_velocity({0, 0, 3});
        float swing = 0.0f;
        for (int i = 0; i < 60; ++i) {
            step();
            Vec3 p = body->global_pose().p;
            // The angle comes from the drop below the anchor over the measured distance, so a
            // stretched joint does not distort it. Rounding can push the ratio past 1, where acos
            // gives NaN, and std::max would silently keep the old swing; the clamp prevents that.
            swing = std::max(
                swing, std::acos(std::clamp((5.0f - p.z) / distance(p, {0, 0, 5}), -1.0f, 1.0f)));
        }
        EXPECT_GT(swing, c.least_swing) << "limited " << c.limited;
        EXPECT_LT(swing, c.most_swing) << "limited " << c.limited;
        if (c.limited) {
            EXPECT_GT(std::fabs(body->angular_velocity().z), 1.0f) << "the twist is free";
        }
        joint->release();
        body->release();
    }
}

// Force and torque are separate thresholds, and zero in either one is enough to break the joint.
TEST_F(JointTest, AJointBreaksInTheNextStepAtNoStrengthAndHoldsAtFullStrength) {
    struct Case {
        float force, torque;
        bool breaks;
    };
    const Case cases[] = {
        {FLT_MAX, FLT_MAX, false}, {0, FLT_MAX, true}, {FLT_MAX, 0, true}, {1000, 1000, false}};
    for (const Case& c : cases) {
        physx::RigidDynamic* body = ball(0, 0, 5);
        scene->add_actor(*body);
        // Both frames sit at the ball's centre, so the joint carries its weight with no lever arm.
        physx::SphericalJoint* joint =
            physx::spherical_joint_create(*physics, body, physx::Transform(), nullptr, at(0, 0, 5));
        // The joint first holds for a few steps at its default strength, so the break that follows
        // comes from the new thresholds.
        step(5);
        body->put_to_sleep(); // a sleeping body's joint breaks as well
        joint->set_break_force(c.force, c.torque);
        float force, torque;
        joint->get_break_force(force, torque);
        EXPECT_EQ(force, c.force);
        EXPECT_EQ(torque, c.torque);
        step();
        EXPECT_EQ(joint->is_broken(), c.breaks) << c.force << " " << c.torque;
        // Out of the scene and back, a joint is as broken as it was.
        scene->remove_actor(*body);
        EXPECT_EQ(joint->is_broken(), c.breaks);
        scene->add_actor(*body);
        EXPECT_EQ(joint->is_broken(), c.breaks);
        // The ball was put to sleep above; waking it makes the fall below independent of whether
        // adding it to the scene woke it.
        body->wake_up();
        step(30);
        // Thirty steps are half a second, a free fall of about 1.2 m: a loose ball ends near 3.8
        // and a held one stays at 5. The comparison with breaks checks both outcomes.
        EXPECT_EQ(body->global_pose().p.z < 4.0f, c.breaks) << "a broken joint holds nothing";
        joint->release();
        body->release();
    }
}

// On a worker thread, as in the engine: the solver breaks the joint while the main thread reads.
TEST_F(JointTest, ReadingWhetherAJointBrokeWaitsForTheStepThatBreaksIt) {
    // The fixture's dispatcher has no workers, so this test needs a scene of its own with one.
    physx::DefaultCpuDispatcher* worker = physx::default_cpu_dispatcher_create(1);
    physx::SceneDesc desc(physics->tolerances_scale());
    desc.gravity = {0.0f, 0.0f, -9.82f};
    desc.filter_shader = test_shader;
    desc.cpu_dispatcher = worker;
    physx::Scene* threaded = physics->create_scene(desc);
    ASSERT_NE(threaded, nullptr);
    physx::RigidDynamic* body = ball(0, 0, 5);
    threaded->add_actor(*body);
    physx::SphericalJoint* joint =
        physx::spherical_joint_create(*physics, body, physx::Transform(), nullptr, at(0, 0, 5));
    // The fixture's step() drives only its own scene, so this one is stepped by hand.
    for (int i = 0; i < 5; ++i) {
        threaded->simulate(1.0f / 60.0f);
        threaded->fetch_results(true);
    }
    // Too weak to hold the ball's weight: the solver breaks it inside the step.
    joint->set_break_force(0.01f, 0.01f);
    // There is deliberately no fetch after this call: is_broken() itself has to wait for the
    // result.
    threaded->simulate(1.0f / 60.0f);
    EXPECT_TRUE(joint->is_broken());
    EXPECT_FALSE(threaded->step_pending()) << "the read waited for the step";
    joint->release();
    body->release();
    // The scene goes before the dispatcher that it was created with.
    threaded->release();
    worker->release();
}

TEST_F(JointTest, AJointSimulatesWhileItsActorsAreInTheSceneAndBreaksWhenOneIsReleased) {
    physx::RigidDynamic* upper = ball(0, 0, 5);
    physx::RigidDynamic* lower = ball(0, 0, 4);
    physx::SphericalJoint* top =
        physx::spherical_joint_create(*physics, nullptr, at(0, 0, 5), upper, physx::Transform());
    // One metre below the upper ball at z = 5 is z = 4, the centre of the lower one, so the chain
    // starts at rest.
    physx::SphericalJoint* link =
        physx::spherical_joint_create(*physics, upper, at(0, 0, -1), lower, physx::Transform());
    // There is room for one more than expected, so a count of 2 is the real number and not the
    // size of the array.
    physx::Joint* listed[3] = {};
    EXPECT_EQ(upper->get_constraints(listed, 3), 2u);
    EXPECT_EQ(listed[0], top);
    EXPECT_EQ(listed[1], link);
    EXPECT_EQ(lower->nb_constraints(), 1u);
    EXPECT_EQ(link->scene(), nullptr);

    scene->add_actor(*upper);
    // The world slot needs nothing in the scene, so one added ball is enough for this joint.
    EXPECT_EQ(top->scene(), scene);
    EXPECT_EQ(link->scene(), nullptr) << "the lower ball is not in the scene yet";
    scene->add_actor(*lower);
    EXPECT_EQ(link->scene(), scene);
    step(30);
    EXPECT_NEAR(lower->global_pose().p.z, 4.0f, 0.05f);

    scene->remove_actor(*upper);
    EXPECT_EQ(top->scene(), nullptr);
    EXPECT_EQ(link->scene(), nullptr);
    // Adding the ball again revives the existing joint; it need not be created anew.
    scene->add_actor(*upper);
    EXPECT_EQ(link->scene(), scene);

    // Releasing an actor does not release its joints. They stay valid with that slot null, and
    // being broken sets this null apart from one that means the world.
    upper->release();
    physx::RigidActor* actors[2];
    link->actors(actors[0], actors[1]);
    EXPECT_EQ(actors[0], nullptr);
    EXPECT_EQ(actors[1], lower);
    EXPECT_TRUE(link->is_broken());
    EXPECT_TRUE(top->is_broken());
    step(30);
    // Free fall for half a second takes the lower ball from 4 to about 2.8.
    EXPECT_LT(lower->global_pose().p.z, 3.5f);
    link->release();
    EXPECT_EQ(lower->nb_constraints(), 0u);
    // top is left to the physics object's release.
}

TEST_F(JointTest, ABodyJointedToAStaticActorFollowsItWhenItMoves) {
    physx::RigidStatic* hook = physics->create_rigid_static(at(0, 0, 5));
    scene->add_actor(*hook);
    physx::RigidDynamic* body = ball(0, 0, 4);
    scene->add_actor(*body);
    physx::SphericalJoint* joint =
        physx::spherical_joint_create(*physics, hook, at(0, 0, -1), body, physx::Transform());
    step(10);
    // The static actor jumps 3 m at once, and the joint has to use its new pose instead of the one
    // from creation.
    hook->set_global_pose(at(3, 0, 5));
    // Four seconds give the ball time to be pulled across and come to rest.
    step(240);
    EXPECT_NEAR(body->global_pose().p.x, 3.0f, 0.1f);
    EXPECT_NEAR(body->global_pose().p.z, 4.0f, 0.1f);
    joint->release();
}

// Each refused call reports one error. A refused creation returns null, and a refused setter
// leaves the joint as it was.
TEST_F(JointTest, WhatIsNotValidIsRefusedWithCode4) {
    physx::RigidDynamic* body = ball(0, 0, 0);
    float nan = std::nanf("");
    EXPECT_EQ(physx::spherical_joint_create(*physics, nullptr, at(0, 0, 0), nullptr, at(0, 0, 0)),
              nullptr);
    EXPECT_EQ(physx::spherical_joint_create(*physics, body, at(0, 0, 0), body, at(0, 0, 0)),
              nullptr);
    EXPECT_EQ(physx::spherical_joint_create(*physics, body, at(nan, 0, 0), nullptr, at(0, 0, 0)),
              nullptr);
    // The rotation has length 2, so it is not a unit quaternion.
    EXPECT_EQ(physx::spherical_joint_create(*physics, body, at(0, 0, 0), nullptr,
                                            {{0, 0, 0, 2}, {0, 0, 0}}),
              nullptr);
    physx::SphericalJoint* joint =
        physx::spherical_joint_create(*physics, body, at(0, 0, 0), nullptr, at(0, 0, 1));
    // Slots are 0 and 1, so 2 names none.
    joint->set_local_pose(2, at(0, 0, 0));
    joint->set_local_pose(0, at(0, nan, 0));
    joint->set_break_force(-1, 1);
    physx::JointLimitCone cone;
    cone.y_angle = -1;
    joint->set_limit_cone(cone);
    // Four refused creations and four refused setters make eight; the valid creation between them
    // reports nothing.
    EXPECT_EQ(callbacks.taken_codes(), std::vector<int>(8, physx::error_invalid_parameter));
    EXPECT_EQ(joint->local_pose(1).p.z, 1.0f);
    EXPECT_EQ(joint->local_pose(0).p.y, 0.0f);
    EXPECT_EQ(joint->limit_cone().y_angle, 1.5707964f);
    // Only the valid joint is listed, so the refused creations left nothing attached to the body.
    EXPECT_EQ(body->nb_constraints(), 1u);
    // The joint outlives its body here and still has to be released on its own.
    body->release();
    joint->release();
}

} // namespace
} // namespace korvalin::test
