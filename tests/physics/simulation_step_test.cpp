/*
 * Steps physics worlds by hand and checks what the updates leave behind: simulated and owed time,
 * actor poses, wind forces and event records. Timing comes first, then kinematic actors that
 * follow shared node matrices, then wind, which apply_wind gathers and the next update uses up,
 * and last a box that falls and goes to sleep. The node matrices and the wind evaluator are global
 * state, so the fixtures that use them set them again before each test.
 */
#include "foundation/math/matrix_translation.h"
#include "foundation/math/node_poses.h"
#include "physics/physics_events.h"
#include "physics/wind.h"
#include "platform/physx/rigid_actor.h"
#include "tests/physics/physics_fixture.h"

#include <BulletDynamics/Dynamics/btRigidBody.h>

#include <cmath>
#include <vector>

namespace korvalin::test {
namespace {

constexpr f32 frame = 1.0f / 60.0f;

// Three nodes that actors of these tests follow.
alignas(16) Matrix4x4 nodes[3];
// Refers to the array above, so a test moves a followed node by writing to nodes before the next
// update or sync.
NodePoses test_graph{3, nodes, nullptr, nullptr};

// The wind blows at 10 m/s along x everywhere.
void steady_wind(VectorField*, const f32*, const f32*, u32 n, const f32*, f32* results) {
    // Each result takes four floats: with n = 2 the second wind starts at results[4].
    for (u32 i = 0; i < n; ++i) {
        f32* wind = results + 4 * i;
        wind[0] = 10.0f;
        wind[1] = wind[2] = wind[3] = 0.0f;
    }
}

constexpr u32 kinematic = actor_template_dynamic | actor_template_kinematic;
constexpr CollisionFilter wind_filter = {1, 1};

physx::RigidDynamic& body_of(const Actor& actor) {
    return *actor.physx_actor->as_rigid_dynamic();
}

Vector3 position(const Actor& actor) {
    return translation_of(actor.pose());
}

using SimulationStepTest = PhysicsWorldTest;

TEST_F(SimulationStepTest, AnUpdateRunsWholeSubstepsUpToItsLimitAndOwesTheRest) {
    const f32 inf = INFINITY;
    // At 0.09 s there are 5.4 steps: four run, the fifth is dropped and only the remaining 0.4 of
    // a step, about 0.0067 s, is owed. With no substeps allowed, 0.025 s likewise loses its whole
    // step and owes about 0.0083 s. Half a step is simulated at once and leaves nothing owed.
    const struct {
        const char* name;
        i32 max_substeps;
        f32 dt;
        f64 simulated;
        f32 owed;
    } cases[] = {
        {"one step", 4, frame, frame, 0.0f},
        {"half a step, as one shorter step", 4, frame / 2, frame / 2, 0.0f},
        {"a step and a half", 4, 0.025f, frame, 0.025f - frame},
        {"beyond the limit: the fraction stays", 4, 0.09f, 4 * frame, 0.09f - 5 * frame},
        {"nothing", 4, 0.0f, 0.0, 0.0f},
        {"no substeps allowed", 0, 0.025f, 0.0, 0.025f - frame},
        {"not a number counts as 0", 4, NAN, 0.0, 0.0f},
        {"infinity counts as 0", 4, inf, 0.0, 0.0f},
        {"below 0 counts as 0", 4, -1.0f, 0.0, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PhysicsSettings settings;
        settings.max_substeps = c.max_substeps;
        // A new world for each case keeps the time owed by one from counting in the next.
        PhysxWorld* world = make(settings);
        world->update(c.dt);
        EXPECT_NEAR(world->scene()->simulated_time(), c.simulated, 1e-6);
        EXPECT_NEAR(world->accumulator(), c.owed, 1e-5f);
        EXPECT_FALSE(world->simulating());
        sdk.destroy_world(world);
    }
}

TEST_F(SimulationStepTest, AsynchronousUpdatesLeaveTheLastSubstepRunningUntilTheNextOne) {
    PhysicsSettings settings;
    settings.async_timestep = 1;
    PhysxWorld* world = make(settings);
    Actor* ball = create_actor(*world, {sphere_shape(0.5f)}, dynamic, translation(0, 0, 10));
    world->update(frame);
    EXPECT_TRUE(world->simulating());
    EXPECT_EQ(world->scene()->simulated_time(), 0.0) << "not fetched yet";
    EXPECT_EQ(position(*ball).z, 10.0f) << "the pose from before the substep";
    world->update(frame);
    EXPECT_NEAR(world->scene()->simulated_time(), frame, 1e-6) << "fetched first";
    EXPECT_LT(position(*ball).z, 10.0f);
    EXPECT_TRUE(world->simulating());
    // The ball is destroyed while a substep is still running; the update after it has to fetch
    // that substep without the actor and start another.
    world->destroy_actor(ball);
    world->update(frame);
    sdk.destroy_world(world); // fetches the substep still running
}

class KinematicTest : public ActorWorldTest {
protected:
    void SetUp() override {
        ActorWorldTest::SetUp();
        for (Matrix4x4& node : nodes)
            node = Matrix4x4::identity();
    }
    // The actor gets its node only after creation, so it reaches the node through a later update
    // or sync.
    Actor* following(i32 node, u32 flags = kinematic) {
        Actor* actor = create({box_shape({0.5f, 0.5f, 0.5f})}, flags);
        actor->poses = &test_graph;
        actor->node = node;
        return actor;
    }
};

TEST_F(KinematicTest, KinematicActorsMoveToTheirNodesAsTargetsOrByTeleport) {
    Actor* actor = following(0);
    nodes[0] = translation(1, 0, 0);
    nodes[0].m[0][0] = 2.0f; // a scale of 2 on x
    world->update(frame);
    EXPECT_NEAR(position(*actor).x, 1.0f, 1e-5f);
    // Covering 1 m in 1/60 s makes 60 m/s; setting the pose outright would leave the velocity at
    // 0.
    EXPECT_NEAR(body_of(*actor).linear_velocity().x, 60.0f, 0.01f) << "moved as a target";
    EXPECT_NEAR(actor->scale.x, 2.0f, 1e-6f);

    // Row 3 holds the translation. One bad element rejects the whole matrix, so position and scale
    // both keep their last values.
    nodes[0].m[3][0] = NAN;
    world->update(frame);
    EXPECT_NEAR(position(*actor).x, 1.0f, 1e-5f) << "a node that is not finite is not followed";
    EXPECT_NEAR(actor->scale.x, 2.0f, 1e-6f);

    nodes[0] = translation(5, 0, 0);
    // Moved as a target, the jump from 1 to 5 would show as 4 x 60 = 240 m/s. The update clears
    // the flag itself.
    actor->teleport_pending = true;
    world->update(frame);
    EXPECT_NEAR(position(*actor).x, 5.0f, 1e-5f);
    EXPECT_NEAR(body_of(*actor).linear_velocity().x, 0.0f, 1e-5f) << "set, not moved";
    EXPECT_FALSE(actor->teleport_pending) << "once";
}

TEST_F(KinematicTest, KinematicActorsWithoutCollisionMoveOnlyWhenSynced) {
    Actor* actor = following(1);
    actor->set_collision_enabled(false);
    nodes[1] = translation(0, 3, 0);
    world->update(frame);
    EXPECT_NEAR(position(*actor).y, 0.0f, 1e-5f);
    // The sync sets the pose outright, so the velocity stays 0 although the actor has moved by 3.
    world->sync_kinematic_actors();
    EXPECT_NEAR(position(*actor).y, 3.0f, 1e-5f);
    EXPECT_NEAR(body_of(*actor).linear_velocity().y, 0.0f, 1e-5f);
}

class WindTest : public ActorWorldTest {
protected:
    void SetUp() override {
        ActorWorldTest::SetUp();
        set_wind_field_evaluator(steady_wind);
    }
    void TearDown() override {
        // Cleared before the base class tears down, so that later tests do not find this evaluator
        // still installed.
        set_wind_field_evaluator(nullptr);
        ActorWorldTest::TearDown();
    }
    // A body that floats where it is put.
    Actor* floating(const ActorShapeDescription& shape, f32 x = 0.0f) {
        return create({shape}, dynamic | actor_template_gravity_disabled, translation(x, 0, 0));
    }
    // The force the wind of 10 m/s puts on a still shape.
    static f32 force_on(const physx::Shape& shape) {
        // The drag equation, with 100 as the square of the 10 m/s in steady_wind, so the two must
        // change together. An area of 1 and a coefficient of 1 give 1.225 x 100 x 0.5 = 61.25.
        ShapeDrag drag = shape_drag(shape);
        return drag.area * 1.225f * drag.drag_coefficient * 100.0f * 0.5f;
    }
};

TEST_F(WindTest, ShapesOfferTheWindTheirDragByKind) {
    constexpr f32 pi = 3.14159265f;
    ActorShapeDescription capsule = shape_description(shape_kind_capsule);
    capsule.geometry.capsule = {0.5f, 2.0f};
    ActorShapeDescription plane = shape_description(shape_kind_plane);
    plane.geometry.normal = {0, 0, 1};
    const struct {
        const char* name;
        ActorShapeDescription shape;
        u32 flags;
    } cases[] = {
        {"sphere", sphere_shape(0.5f), dynamic},
        {"capsule", capsule, dynamic},
        {"box", box_shape({1, 2, 3}), dynamic},
        {"plane", plane, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        physx::Shape& shape = *shape_of(*create({c.shape}, c.flags), 0);
        const physx::Geometry& g = shape.geometry();
        ShapeDrag drag = shape_drag(shape);
        switch (g.type()) {
        case physx::GeometryType::sphere: {
            f32 r = g.sphere().radius;
            EXPECT_NEAR(drag.area, pi * r * r, 1e-4f);
            EXPECT_EQ(drag.height, r);
            EXPECT_EQ(drag.drag_coefficient, 0.47f);
            break;
        }
        case physx::GeometryType::capsule: {
            f32 r = g.capsule().radius, h = g.capsule().half_height;
            // The capsule's outline from the side: the two end caps make one circle, and the
            // middle is a rectangle 2r wide and 2h long.
            EXPECT_NEAR(drag.area, pi * r * r + 4 * r * h, 1e-4f);
            EXPECT_EQ(drag.height, h + r);
            EXPECT_EQ(drag.drag_coefficient, 0.47f);
            break;
        }
        case physx::GeometryType::box: {
            physx::Vec3 e = g.box().half_extents;
            f32 a = 2 * e.x, b = 2 * e.y, c3 = 2 * e.z;
            // The mean area of the three faces that meet in a corner: sides of 2, 4 and 6 give (12
            // + 8 + 24) / 3, about 14.67. The height is the mean half extent, 12 / 6 = 2.
            EXPECT_NEAR(drag.area, ((c3 + b) * a + c3 * b) / 3, 1e-4f);
            EXPECT_NEAR(drag.height, (a + b + c3) / 6, 1e-5f);
            EXPECT_EQ(drag.drag_coefficient, 1.0f);
            break;
        }
        default:
            EXPECT_EQ(drag.area, 0.0f);
        }
    }
}

TEST_F(WindTest, WindIsGatheredPerShapeAndLimitedForLightBodies) {
    Actor* heavy = floating(box_shape({0.5f, 0.5f, 0.5f}));
    Actor* light = floating(sphere_shape(0.5f), 5.0f);
    body_of(*light).set_mass(0.01f);
    world->apply_wind(nullptr, wind_filter);
    ASSERT_EQ(world->wind_forces().size(), 2u);

    // Refers into the list that update empties, so it may be read only before the update below;
    // the same holds for on_light.
    const WindForce& on_heavy = world->wind_forces()[0];
    physx::Shape& box = *shape_of(*heavy, 0);
    EXPECT_EQ(resolve_actor_reference(on_heavy.actor), heavy);
    EXPECT_NEAR(on_heavy.force.x, force_on(box), 1e-3f);
    EXPECT_EQ(on_heavy.force.y, 0.0f);
    Vector3 centre = heavy->center_of_mass();
    // The cube's height is 0.5, so the force acts 0.25 above the centre of mass and also tends to
    // tip the body.
    EXPECT_NEAR(on_heavy.point.z, centre.z + shape_drag(box).height / 2, 1e-5f);

    // A frame of wind may take the light body up to the wind's speed, no further:
    // force x frame time / mass = 10 m/s.
    const WindForce& on_light = world->wind_forces()[1];
    // Without the limit the sphere would get about 22.6, from an area of 0.785 and a coefficient
    // of 0.47. The limit is 0.1 / (4 / 60) = 1.5, with four steps as the frame time.
    EXPECT_NEAR(on_light.force.x, 10.0f * 0.01f / (4 * frame), 1e-3f);

    world->update(frame);
    EXPECT_TRUE(world->wind_forces().empty());
    EXPECT_GT(body_of(*heavy).linear_velocity().x, 0.0f);
    EXPECT_GT(body_of(*light).linear_velocity().x, 0.0f);
}

TEST_F(WindTest, SleepingBodiesUnmatchedFiltersAndAMissingFieldTakeNoWind) {
    Actor* actor = floating(box_shape({0.5f, 0.5f, 0.5f}));
    world->apply_wind(nullptr, {2, 2});
    EXPECT_TRUE(world->wind_forces().empty()) << "the filter does not match";

    world->apply_wind(nullptr, wind_filter);
    ASSERT_EQ(world->wind_forces().size(), 1u);
    // The force was gathered while the body was awake, so this tests the stage that applies it.
    // Bullet's forceActivationState sets the state even where setActivationState would keep the
    // old one.
    body_of(*actor).bullet_body()->forceActivationState(ISLAND_SLEEPING);
    world->update(frame);
    EXPECT_TRUE(body_of(*actor).is_sleeping()) << "not woken";
    EXPECT_EQ(body_of(*actor).linear_velocity().x, 0.0f);

    set_wind_field_evaluator(nullptr);
    world->apply_wind(nullptr, wind_filter);
    EXPECT_TRUE(world->wind_forces().empty());
    set_wind_field_evaluator(steady_wind);
    world->apply_wind(nullptr, wind_filter);
    world->update(0.0f);
    EXPECT_TRUE(world->wind_forces().empty()) << "emptied without a substep";
}

// The kinds of the contact records in the stream, which is emptied.
std::vector<u32> take_contact_kinds(PhysxWorld& world, std::vector<u32>* woken = nullptr) {
    std::vector<u32> kinds;
    PodArray<u8>& bytes = world.events().bytes;
    for_each_event_record(bytes.data(), bytes.size(), [&](u32 type, const u8* record, u32) {
        if (type == ContactEvent::type) {
            ContactEvent contact;
            // The payload follows a header in a plain byte stream and need not be aligned for a
            // ContactEvent, so it is copied out.
            std::memcpy(&contact, record + EventStream::header_bytes, sizeof contact);
            kinds.push_back(contact.kind);
        } else if (type == WakeEvent::type && woken) {
            woken->push_back(type);
        }
    });
    // Emptied so that the next call sees only newer records. Wake records are discarded too, even
    // when woken is null.
    bytes.resize(0);
    return kinds;
}

// Records of a box dropped onto a floor, with contact ids for begin, persist and end.
TEST_F(SimulationStepTest, ABoxFallsOntoAFloorTouchesRestsAndSleeps) {
    PhysxWorld* world = make();
    // The floor's top is at z = 0, and the box starts with its underside 0.1 above it.
    Actor* floor = create_actor(*world, {box_shape({10, 10, 1})}, 0, translation(0, 0, -1));
    ActorCreationDescription description = actor_description({box_shape({0.5f, 0.5f, 0.5f})},
                                                             dynamic);
    const ActorShapeDescription box = box_shape({0.5f, 0.5f, 0.5f});
    // The shape list passed to actor_description is a temporary that ends with that statement, so
    // shapes is pointed at a local that lives through create_actor.
    description.shapes = &box;
    description.contact_events[contact_begin] = 1 << 16;
    description.contact_events[contact_persist] = 2 << 16;
    description.contact_events[contact_end] = 3 << 16;
    Actor* falling = world->create_actor(description, make_object<FixedShapeFlags>(
                                                          world->allocator(), 0u),
                                         translation(0, 0, 0.6f),  0, 7, 9);
    ASSERT_NE(falling, nullptr);

    std::vector<u32> kinds;
    std::vector<u32> woken;
    // Ends when the body leaves the awake list, or after 600 updates, 10 s, at the latest. Taking
    // the records after each update keeps kinds in the order in which they occurred.
    for (int i = 0; i < 600 && falling->dynamic_index != -1; ++i) {
        world->update(frame);
        std::vector<u32> more = take_contact_kinds(*world, &woken);
        kinds.insert(kinds.end(), more.begin(), more.end());
    }
    EXPECT_EQ(woken.size(), 1u) << "woken once, at its first substep";
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds[0], u32(contact_begin));
    // Too slow to bounce: it stays in touch from the first contact on.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), u32(contact_begin)), 1);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), u32(contact_end)), 0);
    EXPECT_EQ(kinds.back(), u32(contact_persist));
    EXPECT_EQ(falling->dynamic_index, -1) << "asleep, so out of the awake list";
    EXPECT_TRUE(body_of(*falling).is_sleeping());
    // Half its size plus the two shapes' skins above the floor's top.
    EXPECT_NEAR(position(*falling).z, 0.5f, 0.08f);
    world->destroy_actor(falling);
    world->destroy_actor(floor);
    sdk.destroy_world(world);
}

} // namespace
} // namespace korvalin::test
