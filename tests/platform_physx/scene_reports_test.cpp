/*
 * Steps small physics scenes and checks what comes back through the event callback: contacts,
 * triggers, wakes, sleeps and broken joints, as well as pending steps, kinematic targets, forces
 * on sleeping bodies and swept motion. A recorder copies the callback data into vectors, and the
 * fixture sets it as the event receiver before the base set-up runs. The tests then step the scene
 * and read those vectors, clearing them where later checks must see only newer reports. The last
 * test creates its own scenes, since it compares two settings of a scene flag.
 */
#include "tests/platform_physx/physx_fixture.h"

#include <vector>

namespace korvalin::test {
namespace {

// One contact pair copied out of the callback, points included, so that a test can look at it
// after the step. The actors and shapes remain bare pointers that own nothing: once an actor is
// released they must not be followed.
struct ContactReport {
    physx::ContactPairHeader header;
    physx::Shape* shapes[2];
    uint16_t flags;
    physx::PairFlags events;
    std::vector<physx::ContactPairPoint> points;
};

// Appends each report in the order it arrives, over as many steps as the test runs, until clear()
// is called. Counts in the tests therefore cover everything since the last clear.
class RecordingEvents final : public physx::SimulationEventCallback {
public:
    void on_constraint_break(physx::ConstraintInfo* constraints, uint32_t count) override {
        for (uint32_t i = 0; i < count; ++i)
            broken.push_back(constraints[i].external_reference);
    }
    void on_wake(physx::RigidActor** actors, uint32_t count) override {
        woke.insert(woke.end(), actors, actors + count);
    }
    void on_sleep(physx::RigidActor** actors, uint32_t count) override {
        slept.insert(slept.end(), actors, actors + count);
    }
    void on_contact(const physx::ContactPairHeader& header, const physx::ContactPair* pairs,
                    uint32_t count) override {
        for (uint32_t i = 0; i < count; ++i) {
            ContactReport report{header,
                                 {pairs[i].shapes[0], pairs[i].shapes[1]},
                                 pairs[i].flags,
                                 pairs[i].events,
                                 {}};
            // Sized to the pair's own count first, so that extract_contacts has room to write,
            // then cut to the number it returns. A pair without contacts, such as a lost touch,
            // ends with an empty vector.
            report.points.resize(pairs[i].contact_count);
            report.points.resize(
                pairs[i].extract_contacts(report.points.data(), uint32_t(report.points.size())));
            contacts.push_back(report);
        }
    }
    void on_trigger(physx::TriggerPair* pairs, uint32_t count) override {
        triggers.insert(triggers.end(), pairs, pairs + count);
    }
    // Assigning a fresh recorder empties all the vectors at once, including ones added later. The
    // object stays at its address, so the events pointer set in SetUp() remains valid.
    void clear() { *this = RecordingEvents(); }

    std::vector<void*> broken;
    std::vector<physx::RigidActor*> woke, slept;
    std::vector<ContactReport> contacts;
    std::vector<physx::TriggerPair> triggers;
};

class SceneReportTest : public ActorTest {
protected:
    void SetUp() override {
        // Has to come before ActorTest::SetUp(), so that the base set-up already finds the
        // recorder in place.
        events = &recorded;
        ActorTest::SetUp();
    }

    // A body of two shapes: a sphere far off to the side, which never touches the ground, first,
    // then the box that lands; so a report that mixed up the shapes' places would show.
    physx::RigidDynamic* two_shape_body(float z, physx::Shape*& box) {
        physx::RigidDynamic* body = physics->create_rigid_dynamic(at(0, 0, z));
        body->create_shape(physx::SphereGeometry{0.2f}, &material, 1, at(50, 0, 0))
            ->set_simulation_filter_data(solid);
        box = body->create_shape(physx::BoxGeometry{{0.5f, 0.5f, 0.5f}}, &material, 1,
                                 physx::Transform());
        box->set_simulation_filter_data(solid);
        scene->add_actor(*body);
        return body;
    }

    // Steps until a contact is reported, at most count steps.
    bool step_until_contact(int count) {
        // The vector is tested before each step, so a contact recorded earlier returns true
        // without stepping at all. A caller that waits for a new touch has to clear first.
        for (int i = 0; i < count && recorded.contacts.empty(); ++i)
            step();
        return !recorded.contacts.empty();
    }

    RecordingEvents recorded;
};

TEST_F(SceneReportTest, ATouchIsFoundThenPersistsThenIsLostWithItsShapesAndPoints) {
    physx::Shape* floor = ground();
    physx::Shape* box = nullptr;
    // The box has a half extent of 0.5, so a centre at 0.55 leaves 0.05 m to fall. At a gravity of
    // about 9.8 that takes some 0.1 s, around 6 steps of 1/60 s, well within the 30 allowed below.
    physx::RigidDynamic* body = two_shape_body(0.55f, box);
    ASSERT_TRUE(step_until_contact(30));

    ContactReport found = recorded.contacts[0];
    EXPECT_EQ(found.events, physx::pair_flag_notify_touch_found);
    EXPECT_TRUE(found.flags & physx::contact_pair_actor_pair_has_first_touch);
    EXPECT_EQ(found.header.flags, 0);
    // The test does not rely on which shape comes first in the pair. It finds the box's slot and
    // derives the rest: with the box at index 0 the floor must be at index 1 and the normal points
    // up, otherwise both are reversed.
    bool box_first = found.shapes[0] == box;
    EXPECT_EQ(found.shapes[box_first ? 1 : 0], floor);
    EXPECT_EQ(found.shapes[box_first ? 0 : 1], box) << "the box, not the sphere beside it";
    EXPECT_EQ(found.header.actors[box_first ? 0 : 1], body);
    // Stops here when there are no points, because the loop below would pass without checking
    // anything.
    ASSERT_FALSE(found.points.empty());
    for (const physx::ContactPairPoint& point : found.points) {
        // From the second shape towards the first: up when the box comes first.
        EXPECT_NEAR(point.normal.z, box_first ? 1.0f : -1.0f, 1e-3f);
        EXPECT_NEAR(point.position.z, 0.0f, 0.05f);
        EXPECT_LT(point.separation, 0.05f);
    }

    // Without this the found report would still be at index 0, and the size check after the step
    // would count both reports.
    recorded.clear();
    step();
    ASSERT_EQ(recorded.contacts.size(), 1u);
    EXPECT_EQ(recorded.contacts[0].events, physx::pair_flag_notify_touch_persists);
    EXPECT_EQ(recorded.contacts[0].flags, 0);
    // at(0) throws when there are no points, so the test fails instead of reading past the end.
    // The reference points into recorded and ends with the next clear(), which is why the impulse
    // is worked out before that.
    const physx::ContactPairPoint& resting = recorded.contacts[0].points.at(0);
    // The floor holds the box up: the impulse on the first shape points along the normal.
    float along = resting.impulse.x * resting.normal.x + resting.impulse.y * resting.normal.y +
                  resting.impulse.z * resting.normal.z;
    EXPECT_GT(along, 0.0f);

    recorded.clear();
    // Lifts the box far off the floor in one go, so the very next step has to report the loss,
    // with no points left to extract.
    body->set_global_pose(at(0, 0, 5));
    step();
    ASSERT_EQ(recorded.contacts.size(), 1u);
    EXPECT_EQ(recorded.contacts[0].events, physx::pair_flag_notify_touch_lost);
    EXPECT_TRUE(recorded.contacts[0].flags & physx::contact_pair_actor_pair_lost_touch);
    EXPECT_TRUE(recorded.contacts[0].points.empty());
    EXPECT_TRUE(callbacks.taken_codes().empty());
}

TEST_F(SceneReportTest, ATouchPersistsWhileTheBodysShapesOrCentreOfMassChange) {
    physx::Shape* floor = ground();
    physx::RigidDynamic* body = dropped(physx::BoxGeometry{{0.5f, 0.5f, 0.5f}}, 0.55f);
    physx::Shape* box = first_shape(*body);
    ASSERT_TRUE(step_until_contact(30));
    // Runs one step and accepts exactly one report: a persisting touch between the same two
    // shapes, with points. If a change to the body made the scene drop the pair and find it again,
    // the event or the number of reports would differ and this returns false.
    auto box_persists_on_floor = [&] {
        recorded.clear();
        step();
        if (recorded.contacts.size() != 1)
            return false;
        const ContactReport& report = recorded.contacts[0];
        bool box_first = report.shapes[0] == box;
        return report.events == physx::pair_flag_notify_touch_persists &&
               report.shapes[box_first ? 1 : 0] == floor &&
               report.shapes[box_first ? 0 : 1] == box && !report.points.empty();
    };
    // The one shape leaves the centre of mass, comes back to it, then gets a second shape above
    // it: the box rests on the floor throughout, its touch never lost nor found again.
    body->set_cmass_local_pose(at(0.2f, 0, 0));
    EXPECT_TRUE(box_persists_on_floor()) << "off the centre of mass";
    body->set_cmass_local_pose(physx::Transform());
    EXPECT_TRUE(box_persists_on_floor()) << "back at it";
    body->create_shape(physx::SphereGeometry{0.2f}, &material, 1, at(0, 0, 2))
        ->set_simulation_filter_data(solid);
    EXPECT_TRUE(box_persists_on_floor()) << "with a second shape";
    // Twenty more steps give a wrong offset between body and shape time to show. The box must
    // still rest with its centre one half extent, 0.5, above the floor and must not have slid
    // sideways.
    step(20);
    EXPECT_NEAR(body->global_pose().p.z, 0.5f, 0.05f);
    EXPECT_NEAR(body->global_pose().p.x, 0.0f, 0.05f);
}

TEST_F(SceneReportTest, ARemovedActorsTouchIsLostAtTheNextFetchMarkedDeleted) {
    ground();
    physx::RigidDynamic* body = dropped(physx::BoxGeometry{{0.5f, 0.5f, 0.5f}}, 0.55f);
    ASSERT_TRUE(step_until_contact(30));
    // Read before the clear and the release. The body's place in the pair decides which of the two
    // deleted flags is expected, for the header and for the shape alike.
    bool body_first = recorded.contacts[0].header.actors[0] == body;
    recorded.clear();
    body->release();
    step();
    ASSERT_EQ(recorded.contacts.size(), 1u);
    const ContactReport& lost = recorded.contacts[0];
    EXPECT_EQ(lost.events, physx::pair_flag_notify_touch_lost);
    EXPECT_EQ(lost.header.flags, body_first ? physx::contact_pair_header_deleted_actor_0
                                            : physx::contact_pair_header_deleted_actor_1);
    EXPECT_TRUE(lost.flags & (body_first ? physx::contact_pair_deleted_shape_0
                                         : physx::contact_pair_deleted_shape_1));
}

TEST_F(SceneReportTest, ABodyPassingThroughATriggerEntersStaysAndLeaves) {
    physx::Shape* trigger = ground(ghost, physx::shape_flag_trigger);
    physx::RigidDynamic* body = dropped(physx::SphereGeometry{0.25f}, 1.0f);
    std::vector<physx::PairFlags> statuses;
    // 120 steps of 1/60 s are 2 s, about 20 m of free fall, which takes the sphere in at the top
    // of the trigger and out below it.
    for (int i = 0; i < 120; ++i) {
        step();
        for (const physx::TriggerPair& pair : recorded.triggers) {
            EXPECT_EQ(pair.trigger_shape, trigger);
            EXPECT_EQ(pair.other_actor, body);
            EXPECT_EQ(pair.flags, 0);
            // Keeps a status only when it differs from the one before: found, persists, persists,
            // lost becomes found, persists, lost. The result then does not depend on how many
            // steps the sphere spends inside, while a second entry after the loss would still
            // show.
            if (statuses.empty() || statuses.back() != pair.status)
                statuses.push_back(pair.status);
        }
        // Clears the triggers alone, so that contacts from all 120 steps are still there for the
        // check after the loop.
        recorded.triggers.clear();
    }
    EXPECT_TRUE(recorded.contacts.empty()) << "a trigger makes no contacts";
    EXPECT_EQ(statuses, (std::vector<physx::PairFlags>{physx::pair_flag_notify_touch_found,
                                                       physx::pair_flag_notify_touch_persists,
                                                       physx::pair_flag_notify_touch_lost}));
}

TEST_F(SceneReportTest, BodiesThatAskForItAreReportedWokenAndAsleep) {
    ground();
    physx::RigidDynamic* listened = dropped(physx::BoxGeometry{{0.5f, 0.5f, 0.5f}}, 0.5f);
    listened->set_actor_flag(physx::actor_flag_send_sleep_notifies, true);
    physx::RigidDynamic* quiet = dropped(physx::BoxGeometry{{0.5f, 0.5f, 0.5f}}, 0.5f);
    // The boxes are 1 m wide, so 3 m between their centres leaves 2 m of space and neither
    // disturbs the other. Since this body never asked for notifications, finding it in woke or
    // slept would break the exact comparisons below.
    quiet->set_global_pose(at(3, 0, 0.5f));
    step();
    EXPECT_EQ(recorded.woke, std::vector<physx::RigidActor*>{listened});
    for (int i = 0; i < 600 && recorded.slept.empty(); ++i)
        step();
    EXPECT_EQ(recorded.slept, std::vector<physx::RigidActor*>{listened});
    EXPECT_TRUE(listened->is_sleeping());

    recorded.clear();
    step();
    EXPECT_TRUE(recorded.woke.empty() && recorded.slept.empty()) << "told once";
    listened->wake_up();
    step();
    EXPECT_EQ(recorded.woke, std::vector<physx::RigidActor*>{listened});
}

TEST_F(SceneReportTest, AnUnfetchedStepReadsTheOldStateAndAChangeFetchesItFirst) {
    physx::RigidDynamic* body = dropped(physx::SphereGeometry{0.5f}, 10.0f);
    body->set_linear_velocity({0, 0, -6});
    body->set_angular_velocity({0, 0, 2});
    scene->simulate(1.0f / 60.0f);
    EXPECT_TRUE(scene->step_pending());
    // The equalities here are exact on purpose. One step of gravity would already turn -6 into
    // about -6.16, so any part of the new state leaking into the getters fails the test.
    EXPECT_EQ(body->global_pose().p.z, 10.0f) << "the pose before the step";
    EXPECT_EQ(body->linear_velocity().z, -6.0f) << "before gravity";
    EXPECT_EQ(body->angular_velocity().z, 2.0f) << "before damping";
    EXPECT_FALSE(body->is_sleeping());
    EXPECT_TRUE(scene->step_pending()) << "reading waited for nothing";
    // The setter completes the pending step before it writes. The pose below shows that step: 6
    // m/s over 1/60 s is 0.1 m, so z goes from 10 to about 9.9 even though the velocity has since
    // been set to zero.
    body->set_linear_velocity({0, 0, 0});
    EXPECT_FALSE(scene->step_pending()) << "the change waited for the step";
    EXPECT_NEAR(body->global_pose().p.z, 9.9f, 0.01f);
}

TEST_F(SceneReportTest, AKinematicTargetIsReachedInOneStepWithTheVelocityThatTakesItThere) {
    physx::RigidDynamic* pusher = dropped(physx::BoxGeometry{{0.5f, 0.5f, 0.5f}}, 0.5f);
    pusher->set_rigid_dynamic_flag(physx::rigid_dynamic_flag_kinematic, true);
    physx::RigidDynamic* ball = dropped(physx::SphereGeometry{0.25f}, 0.5f);
    // There is no ground in this test, so without this the ball would drop out of the pusher's
    // way.
    ball->set_actor_flag(physx::actor_flag_disable_gravity, true);
    // The pusher's face starts at x = 0.5 and ends at 1.0 after the move, while the near side of
    // the ball is at 1.0 - 0.25 = 0.75. The face therefore has to run into the ball within that
    // one step.
    ball->set_global_pose(at(1.0f, 0, 0.5f));

    pusher->set_kinematic_target(at(0.5f, 0, 0.5f));
    step();
    EXPECT_NEAR(pusher->global_pose().p.x, 0.5f, 1e-4f);
    EXPECT_NEAR(pusher->linear_velocity().x, 30.0f, 0.1f) << "half a metre in 1/60 s";
    EXPECT_GT(ball->linear_velocity().x, 0.0f) << "pushed on the way";
    step();
    EXPECT_NEAR(pusher->global_pose().p.x, 0.5f, 1e-4f);
    EXPECT_NEAR(pusher->linear_velocity().x, 0.0f, 1e-4f) << "no target, no move";

    physx::Transform not_valid = at(NAN, 0, 0);
    pusher->set_kinematic_target(not_valid);
    // The ball is not kinematic, so even a valid target is an invalid operation, whereas the NaN
    // above is an invalid parameter. The codes are compared in the order of the two calls.
    ball->set_kinematic_target(at(0, 0, 0));
    EXPECT_EQ(callbacks.taken_codes(),
              (std::vector<int>{physx::error_invalid_parameter, physx::error_invalid_operation}));
    EXPECT_NEAR(pusher->global_pose().p.x, 0.5f, 1e-4f);
}

TEST_F(SceneReportTest, AForceAtAPointWithoutWakingLeavesASleepingBodyAsleepWhereItWas) {
    ground();
    physx::RigidDynamic* box = dropped(physx::BoxGeometry{{0.5f, 0.5f, 0.5f}}, 0.5f);
    for (int i = 0; i < 600 && !box->is_sleeping(); ++i)
        step();
    ASSERT_TRUE(box->is_sleeping());
    physx::Vec3 rested = box->global_pose().p;
    // The last argument decides whether the body wakes. With false, the body must stay asleep and
    // its x must be exactly what it was; the same push with true must move it, which shows that
    // 500 N is enough and that only the flag held the box back.
    physx::rigid_body_add_force_at_pos(*box, {500, 0, 0}, {0, 0, 1}, physx::ForceMode::force,
                                       false);
    step();
    EXPECT_TRUE(box->is_sleeping());
    EXPECT_EQ(box->global_pose().p.x, rested.x);
    physx::rigid_body_add_force_at_pos(*box, {500, 0, 0}, {0, 0, 1}, physx::ForceMode::force, true);
    step();
    EXPECT_GT(box->global_pose().p.x, rested.x);
}

TEST_F(SceneReportTest, ABrokenConstraintIsReportedOnceWithItsUserPointer) {
    physx::RigidDynamic* body = dropped(physx::SphereGeometry{0.5f}, 5.0f);
    physx::SphericalJoint* joint =
        physx::spherical_joint_create(*physics, body, physx::Transform(), nullptr, at(0, 0, 5));
    // Holding the body against gravity takes more than a thousandth of a newton.
    joint->set_break_force(1e-3f, 1e-3f);
    // Runs more than one step so that a repeated report of the same break would show as an extra
    // entry.
    step(3);
    EXPECT_EQ(recorded.broken, std::vector<void*>{joint});
    // Breaking does not free the joint, so the test still has to release it.
    joint->release();
}

// A sphere of 0.1 m at 300 m/s moves 5 m a step: past a wall 5 cm thick, unless swept.
TEST_F(SceneReportTest, SweptShapesStopAtAThinWallOnlyInASceneThatSweeps) {
    for (bool sweeps : {false, true}) {
        physx::SceneDesc desc(physics->tolerances_scale());
        desc.filter_shader = test_shader;
        desc.cpu_dispatcher = dispatcher;
        desc.flags = sweeps ? physx::scene_flag_enable_swept_integration : 0;
        physx::Scene* swept_scene = physics->create_scene(desc);
        physx::RigidStatic* wall = physics->create_rigid_static(at(2, 0, 0));
        wall->create_shape(physx::BoxGeometry{{0.025f, 5, 5}}, &material, 1, physx::Transform())
            ->set_simulation_filter_data(solid);
        swept_scene->add_actor(*wall);
        physx::RigidDynamic* bullet = physics->create_rigid_dynamic(at(0, 0, 0));
        // The shape asks for swept bounds in both rounds. Only the scene flag differs, so the
        // outcome depends on that flag alone.
        bullet
            ->create_shape(physx::SphereGeometry{0.1f}, &material, 1, physx::Transform(),
                           physx::shape_flag_simulation | physx::shape_flag_use_swept_bounds)
            ->set_simulation_filter_data(solid);
        swept_scene->add_actor(*bullet);
        bullet->set_linear_velocity({300, 0, 0});
        for (int i = 0; i < 3; ++i) {
            swept_scene->simulate(1.0f / 60.0f);
            swept_scene->fetch_results(true);
        }
        // Unswept, the bullet is at x = 5, 10 and 15 after the three steps and never overlaps the
        // wall around x = 2, so the comparison is false. Swept, it is held before the wall and the
        // comparison is true, which in both rounds equals sweeps.
        EXPECT_EQ(bullet->global_pose().p.x < 2.0f, sweeps) << "sweeps " << sweeps;
        bullet->release();
        wall->release();
        swept_scene->release();
    }
}

} // namespace
} // namespace korvalin::test
