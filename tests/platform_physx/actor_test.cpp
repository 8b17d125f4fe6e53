/*
 * Runs bodies, triggers, meshes and height fields through the physics layer and compares the
 * poses, velocities, masses and error codes that come back with values worked out by hand. The
 * tests share a fixture that supplies physics, scene, material and callbacks, plus helpers that
 * lay a floor, drop a shape from a given height and advance time in steps of 1/60 s. Contact tests
 * step the scene before they read a pose, while mass and ray tests read their results straight
 * after the call. Error codes gather in callbacks and are compared as a whole list, so a stray
 * report fails a test just as a missing one does.
 */
#include "tests/platform_physx/physx_fixture.h"
#include "tools/data_writer/physics_cooking.h"

#include <cmath>

namespace korvalin::test {
namespace {

using physx::Vec3;

TEST_F(ActorTest, ABodyFallsOntoStaticGroundAndRestsThere) {
    ground();
    physx::RigidDynamic* box = dropped(physx::BoxGeometry{{0.5f, 0.5f, 0.5f}}, 2.0f);
    // 120 steps are two seconds, time for the fall of 1.5 and for the contact to settle. The box
    // has half extents of 0.5, so its centre comes to rest 0.5 above the ground plane at z = 0.
    step(120);
    EXPECT_NEAR(box->global_pose().p.z, 0.5f, 0.05f);
    EXPECT_NEAR(box->linear_velocity().z, 0.0f, 0.05f);
    EXPECT_EQ(scene->nb_actors(), 2u);
    EXPECT_TRUE(callbacks.taken_codes().empty());
}

TEST_F(ActorTest, PosesAndGeometriesThatAreNotValidAreRefusedWithCode4) {
    float nan = std::nanf("");
    EXPECT_EQ(physics->create_rigid_static(at(nan, 0, 0)), nullptr);
    // Four zeros are finite numbers but no rotation, so a check for NaN alone would let this pose
    // through.
    EXPECT_EQ(physics->create_rigid_dynamic({{0, 0, 0, 0}, {0, 0, 0}}), nullptr);
    physx::RigidDynamic* body = physics->create_rigid_dynamic(at(0, 0, 0));
    // One broken rule per entry: a zero radius, a zero extent, a negative half height, a missing
    // mesh and a missing height field.
    const physx::Geometry refused[] = {
        physx::SphereGeometry{0.0f},
        physx::BoxGeometry{{1, 0, 1}},
        physx::CapsuleGeometry{1.0f, -1.0f},
        physx::ConvexMeshGeometry{nullptr, {}},
        physx::HeightFieldGeometry{nullptr, 1, 1, 1},
    };
    for (const physx::Geometry& geometry : refused)
        EXPECT_EQ(body->create_shape(geometry, &material, 1, physx::Transform()), nullptr);
    physx::SphereGeometry sphere{1.0f};
    EXPECT_EQ(body->create_shape(sphere, &material, 1, at(0, nan, 0)), nullptr);
    EXPECT_EQ(body->create_shape(sphere, nullptr, 0, physx::Transform()), nullptr);
    // The refusal of a pose shows only in what stays the same: z still reads 0 below, and one more
    // code joins the list.
    body->set_global_pose(at(0, 0, nan));
    EXPECT_EQ(body->nb_shapes(), 0u);
    EXPECT_EQ(body->global_pose().p.z, 0.0f);
    // Ten refusals, one code apiece: two actor poses, five geometries, one shape pose, one empty
    // material list and one new global pose. A call added above changes this count.
    EXPECT_EQ(callbacks.taken_codes(), std::vector<int>(10, physx::error_invalid_parameter));
    body->release();
}

TEST_F(ActorTest, TheFilterDecidesWhetherAPairResolvesIsKeptOrIsSuppressed) {
    struct Case {
        physx::FilterData filter;
        bool rests;
        bool kept;
    };
    // A solid pair is kept and pushes, a ghost pair is kept but lets the ball through, and a
    // suppressed pair leaves no record to look up.
    const Case cases[] = {{solid, true, true}, {ghost, false, true}, {suppressed, false, false}};
    for (const Case& c : cases) {
        physx::Shape* floor = ground();
        physx::RigidDynamic* ball = dropped(physx::SphereGeometry{0.5f}, 0.6f, c.filter);
        // The ball starts with a gap of 0.1 under it. The pair is looked up after a few steps,
        // while the shapes meet; a ball that nothing stops would be far below the floor later on.
        step(10);
        physx::PairFlags flags = 0;
        EXPECT_EQ(scene->shape_pair_flags(*floor, *first_shape(*ball), flags), c.kept);
        if (c.kept) {
            // Comparing the masked value with 1 works only while pair_flag_resolve_contacts is the
            // lowest bit.
            EXPECT_EQ(flags & physx::pair_flag_resolve_contacts, c.rests ? 1 : 0);
        }
        step(50);
        // A resting ball has its centre at its radius, 0.5, and one that fell through is far
        // below, so 0.3 separates the two outcomes with room for solver error.
        EXPECT_EQ(ball->global_pose().p.z > 0.3f, c.rests) << ball->global_pose().p.z;
        // Both actors go before the next case, otherwise its ball would meet the old floor, which
        // has its own filter, as well as the new one.
        ball->release();
        floor->actor().release();
    }
}

TEST_F(ActorTest, ChangingAFilterOrAFlagAppliesToPairsAlreadyMade) {
    physx::Shape* floor = ground();
    physx::RigidDynamic* box = dropped(physx::BoxGeometry{{0.5f, 0.5f, 0.5f}}, 0.5f);
    step(30);
    ASSERT_NEAR(box->global_pose().p.z, 0.5f, 0.05f);
    // The box is already resting on the floor, so the change has to reach a pair that exists and
    // not just pairs found later.
    floor->set_simulation_filter_data(suppressed);
    step(30);
    EXPECT_LT(box->global_pose().p.z, 0.0f) << "suppressed now";

    // The box has dropped below the floor and is still moving, so both its place and its speed are
    // reset. With the old speed left in, it could be driven into the floor again.
    box->set_global_pose(at(0, 0, 0.5f));
    box->set_linear_velocity({0, 0, 0});
    floor->set_simulation_filter_data(solid);
    step(30);
    ASSERT_NEAR(box->global_pose().p.z, 0.5f, 0.05f);
    floor->set_flag(physx::shape_flag_simulation, false);
    step(30);
    EXPECT_LT(box->global_pose().p.z, 0.0f) << "the floor no longer simulates";
}

TEST_F(ActorTest, TriggersAndQueryShapesRideTheCompanionAndNeverPush) {
    physx::RigidStatic* gate = physics->create_rigid_static(at(0, 0, 0));
    // The box reaches from z = -2 to 2. The ball of radius 0.5 starts at z = 3, so it has to fall
    // half a unit before the two touch.
    physx::Shape* trigger = gate->create_shape(physx::BoxGeometry{{2, 2, 2}}, &material, 1,
                                               physx::Transform(), physx::shape_flag_trigger);
    scene->add_actor(*gate);
    EXPECT_TRUE(gate->companion_in_use());
    physx::RigidDynamic* ball = dropped(physx::SphereGeometry{0.5f}, 3.0f);
    step(20);
    physx::PairFlags flags = 0;
    EXPECT_TRUE(scene->shape_pair_flags(*trigger, *first_shape(*ball), flags));
    // Equality, not a mask: the three touch reports must be there and the bit that resolves
    // contacts must not.
    EXPECT_EQ(flags, physx::pair_flag_notify_touch_found | physx::pair_flag_notify_touch_persists |
                         physx::pair_flag_notify_touch_lost);
    step(60);
    // With its centre below -3 the ball's top is below -2.5, clear of the trigger's underside at
    // -2, so the pair must be gone as well.
    EXPECT_LT(ball->global_pose().p.z, -3.0f) << "fell through the trigger";
    EXPECT_FALSE(scene->shape_pair_flags(*trigger, *first_shape(*ball), flags)) << "parted";

    // A shape seen only by queries meets nothing; without any flag it leaves the companion.
    trigger->set_flag(physx::shape_flag_trigger, false);
    trigger->set_flag(physx::shape_flag_scene_query, true);
    EXPECT_TRUE(gate->companion_in_use());
    trigger->set_flag(physx::shape_flag_scene_query, false);
    EXPECT_FALSE(gate->companion_in_use());
}

TEST_F(ActorTest, MassComesFromTheShapesVolumesAtADensityOrAMass) {
    std::string hull_blob = data_writer::cook_convex_mesh("box 1 1 1\n");
    physx::MemoryInputStream stream(hull_blob.data(), hull_blob.size());
    physx::ConvexMesh* hull = physics->create_convex_mesh(stream);
    const float pi = 3.14159265f;
    struct Case {
        physx::Geometry geometry;
        float mass;
        Vec3 inertia;
    };
    // Volume of a capsule with radius 1 and half height 1: a cylinder of 2 pi plus two half
    // spheres that make 4/3 pi, about 10.47 in all.
    float capsule = pi * 1 * 2 + 4.0f / 3 * pi;
    // Masses and inertias are for density 1. The box has sides 2, 4 and 6, so its volume is 48,
    // and about x its inertia is 48 / 3 * (2 * 2 + 3 * 3) = 208. The sphere uses 2/5 m r², which
    // is 0.4 * 4/3 pi = 1.6/3 pi.
    const Case cases[] = {
        {physx::BoxGeometry{{1, 2, 3}}, 48, {48 / 3.0f * 13, 48 / 3.0f * 10, 48 / 3.0f * 5}},
        {physx::SphereGeometry{1}, 4.0f / 3 * pi, {1.6f / 3 * pi, 1.6f / 3 * pi, 1.6f / 3 * pi}},
        // A cylinder of length 2 along x with two hemispheres.
        {physx::CapsuleGeometry{1, 1},
         capsule,
         {1.5333333f * pi, 4.0333333f * pi, 4.0333333f * pi}},
        {physx::ConvexMeshGeometry{hull, {}}, 8, {16 / 3.0f, 16 / 3.0f, 16 / 3.0f}},
    };
    for (const Case& c : cases) {
        physx::RigidDynamic* body = physics->create_rigid_dynamic(at(0, 0, 0));
        body->create_shape(c.geometry, &material, 1, physx::Transform());
        // Density 2 doubles both mass and inertia, which is why the table's values are multiplied
        // by 2 below.
        ASSERT_TRUE(physx::rigid_body_update_mass_and_inertia(*body, 2.0f));
        EXPECT_NEAR(body->mass(), 2 * c.mass, 1e-3f * c.mass);
        Vec3 inertia = body->mass_space_inertia_tensor();
        // Principal axes may come in any order; their sum may not.
        EXPECT_NEAR(inertia.x + inertia.y + inertia.z,
                    2 * (c.inertia.x + c.inertia.y + c.inertia.z), 2e-2f)
            << int(c.geometry.type());
        ASSERT_TRUE(physx::rigid_body_set_mass_and_update_inertia(*body, 10.0f));
        EXPECT_NEAR(body->mass(), 10.0f, 1e-4f);
        body->release();
    }
    hull->release();

    // Two equal spheres: the centre halfway, the long axis between them.
    physx::RigidDynamic* pair = physics->create_rigid_dynamic(at(5, 0, 0));
    pair->create_shape(physx::SphereGeometry{1}, &material, 1, at(0, 0, 0));
    pair->create_shape(physx::SphereGeometry{1}, &material, 1, at(0, 4, 0));
    ASSERT_TRUE(physx::rigid_body_update_mass_and_inertia(*pair, 1.0f));
    physx::Transform centre = pair->cmass_local_pose();
    EXPECT_NEAR(centre.p.y, 2.0f, 1e-5f);
    EXPECT_NEAR(pair->global_pose().p.x, 5.0f, 1e-5f) << "the actor stays where it was";
    Vec3 inertia = pair->mass_space_inertia_tensor();
    float smallest = std::fmin(inertia.x, std::fmin(inertia.y, inertia.z));
    // The line through both centres adds no offset term, so the smallest moment is just two
    // spheres' own 2/5 m r² with m = 4/3 pi, about 3.35. Across that line each sphere adds m * 2 *
    // 2, which brings the other two moments to about 36.9.
    EXPECT_NEAR(smallest, 2 * 0.4f * 4.0f / 3 * pi, 1e-3f) << "about the line through both";

    // Kinds without a volume give nothing; a mass is still set.
    physx::RigidDynamic* flat = physics->create_rigid_dynamic(at(0, 0, 0));
    flat->create_shape(physx::Geometry::plane(), &material, 1, physx::Transform(), 0);
    EXPECT_FALSE(physx::rigid_body_update_mass_and_inertia(*flat, 1.0f));
    EXPECT_EQ(flat->mass(), 1.0f);
    // The result is false because no inertia can be worked out, yet the mass is stored. A caller
    // can't read false as "nothing changed".
    EXPECT_FALSE(physx::rigid_body_set_mass_and_update_inertia(*flat, 3.0f));
    EXPECT_EQ(flat->mass(), 3.0f);
    pair->release();
    flat->release();
}

TEST_F(ActorTest, ForcesChangeVelocitiesByTheirMode) {
    physx::RigidDynamic* body = physics->create_rigid_dynamic(at(0, 0, 0));
    body->create_shape(physx::BoxGeometry{{0.5f, 0.5f, 0.5f}}, &material, 1, physx::Transform());
    body->set_mass(2.0f);
    body->set_mass_space_inertia_tensor({4, 4, 4});
    // With gravity off, the velocities checked below come from the applied forces alone.
    body->set_actor_flag(physx::actor_flag_disable_gravity, true);
    scene->add_actor(*body);
    // An impulse is divided by the mass, so 2 / 2 gives 1 along x, while a velocity change ignores
    // the mass and adds 3 along y. Both show at once, without a step.
    body->add_force({2, 0, 0}, physx::ForceMode::impulse);
    body->add_force({0, 3, 0}, physx::ForceMode::velocity_change);
    EXPECT_NEAR(body->linear_velocity().x, 1.0f, 1e-6f);
    EXPECT_NEAR(body->linear_velocity().y, 3.0f, 1e-6f);
    // An impulse along y one unit out along x turns the body about z.
    physx::rigid_body_add_force_at_pos(*body, {0, 2, 0}, {1, 0, 0}, physx::ForceMode::impulse);
    // The arm (1, 0, 0) crossed with the impulse (0, 2, 0) is 2 about z, and over an inertia of 4
    // that gives 0.5. The same impulse also adds 2 / 2 = 1 to the y speed, taking it from 3 to 4.
    EXPECT_NEAR(body->angular_velocity().z, 0.5f, 1e-5f);
    EXPECT_NEAR(body->linear_velocity().y, 4.0f, 1e-5f);
    body->add_force({0, 0, 6}, physx::ForceMode::force);
    step();
    // A force of 6 on a mass of 2 accelerates at 3, and one step lasts 1/60 s, so the speed gained
    // is 0.05.
    EXPECT_NEAR(body->linear_velocity().z, 3.0f / 60.0f, 1e-4f) << "a force acts over the step";

    // The body is still moving here, so the zero read below shows that the switch to kinematic
    // clears its velocity.
    body->set_rigid_dynamic_flag(physx::rigid_dynamic_flag_kinematic, true);
    EXPECT_TRUE(body->is_kinematic());
    EXPECT_EQ(body->linear_velocity().x, 0.0f);
    body->add_force({5, 0, 0}, physx::ForceMode::impulse);
    EXPECT_EQ(body->linear_velocity().x, 0.0f) << "a kinematic body takes no force";
    EXPECT_EQ(body->mass(), 2.0f) << "and keeps its mass";
}

TEST_F(ActorTest, AKinematicBodyStaysAndPushesWhatItMeets) {
    ground();
    physx::RigidDynamic* pusher = dropped(physx::BoxGeometry{{0.5f, 0.5f, 0.5f}}, 3.0f);
    pusher->set_rigid_dynamic_flag(physx::rigid_dynamic_flag_kinematic, true);
    step(30);
    // Exact equality is right here: gravity must not move a kinematic body at all, so there is no
    // rounding to allow for.
    EXPECT_EQ(pusher->global_pose().p.z, 3.0f);
    pusher->set_rigid_dynamic_flag(physx::rigid_dynamic_flag_kinematic, false);
    step(90);
    EXPECT_NEAR(pusher->global_pose().p.z, 0.5f, 0.05f) << "falls once dynamic";
}

TEST_F(ActorTest, TheCentreOfMassMovesTheBodyFrameButNotTheActor) {
    physx::RigidDynamic* body = physics->create_rigid_dynamic(at(1, 2, 3));
    physx::Shape* shape =
        body->create_shape(physx::SphereGeometry{0.5f}, &material, 1, at(0, 0, 1));
    scene->add_actor(*body);
    // A quarter turn about z together with an offset of (0.5, 0, 1). A layer that mixed up the
    // actor's frame and the mass frame would show either part as a shift in the poses read below.
    physx::Transform turned{{0, 0, 0.70710677f, 0.70710677f}, {0.5f, 0, 1}};
    body->set_cmass_local_pose(turned);
    EXPECT_NEAR(body->global_pose().p.x, 1.0f, 1e-5f);
    EXPECT_NEAR(body->global_pose().p.z, 3.0f, 1e-5f);
    physx::ShapeRaycastHit hit;
    ASSERT_TRUE(shape->raycast({1, 2, 10}, {0, 0, -1}, 20.0f, hit));
    // The sphere's centre is at z = 3 + 1 = 4 and its radius is 0.5, so a ray from above must meet
    // it at 4.5.
    EXPECT_NEAR(hit.position.z, 4.5f, 1e-4f) << "the shape is where it was";
    // Setting a pose has to go through the mass offset and reading it back has to undo that, so
    // the actor's own x of -1 must return.
    body->set_global_pose(at(-1, 0, 0));
    EXPECT_NEAR(body->global_pose().p.x, -1.0f, 1e-5f);
}

TEST_F(ActorTest, MaterialsCombineByTheHigherModeAndSlowImpactsDoNotBounce) {
    struct Case {
        physx::CombineMode mode;
        float drop;
        bool bounces;
    };
    // The rubber has a restitution of 1, so taking the maximum keeps the full bounce and taking
    // the minimum leaves the floor's lower value. At 9.8 m/s² a drop of 2 lands at about 6.3 m/s
    // and one of 0.02 at about 0.6 m/s.
    const Case cases[] = {
        {physx::combine_max, 2.0f, true},
        {physx::combine_min, 2.0f, false},
        {physx::combine_max, 0.02f, false}, // below the bounce threshold of 2 m/s
    };
    for (const Case& c : cases) {
        physx::Shape* floor = ground();
        physx::Material* rubber = physics->create_material(0.5f, 0.5f, 1.0f);
        rubber->set_restitution_combine_mode(c.mode);
        physx::RigidDynamic* ball = physics->create_rigid_dynamic(at(0, 0, 0.5f + c.drop));
        ball->create_shape(physx::SphereGeometry{0.5f}, &rubber, 1, physx::Transform())
            ->set_simulation_filter_data(solid);
        scene->add_actor(*ball);
        float highest_after_touch = 0.0f;
        bool touched = false;
        for (int i = 0; i < 120; ++i) {
            step();
            float z = ball->global_pose().p.z;
            // Heights count only once the ball has come within 0.005 of rest. Otherwise the
            // starting height would pass for a bounce.
            touched = touched || z < 0.505f;
            if (touched)
                highest_after_touch = std::fmax(highest_after_touch, z - 0.5f);
        }
        // Half the drop is the dividing line: with a drop of 2, the ball must climb back more than
        // 1 to count as bouncing.
        EXPECT_EQ(highest_after_touch > 0.5f * c.drop, c.bounces)
            << c.mode << " " << c.drop << " " << highest_after_touch;
        ball->release();
        rubber->release();
        floor->actor().release();
    }
}

TEST_F(ActorTest, ShapeRaycastsNameTheTriangleTheyHit) {
    std::string quad =
        data_writer::cook_triangle_mesh("vertex 0 0 0\nvertex 2 0 0\nvertex 2 2 0\nvertex 0 2 0\n"
                                        "triangle 0 1 2 material 3\ntriangle 0 2 3 material 5\n");
    physx::MemoryInputStream stream(quad.data(), quad.size());
    physx::TriangleMesh* mesh = physics->create_triangle_mesh(stream);
    physx::RigidStatic* floor = physics->create_rigid_static(at(10, 0, 0));
    physx::Shape* shape = floor->create_shape(physx::TriangleMeshGeometry{mesh, {{2, 2, 1}, {}}},
                                              &material, 1, physx::Transform());
    physx::ShapeRaycastHit hit;
    ASSERT_TRUE(shape->raycast({11, 3, 5}, {0, 0, -1}, 10.0f, hit));
    // Taking off the actor's x of 10 and the scale of 2 puts the ray at (0.5, 1.5) in mesh units.
    // There y is greater than x, on the second triangle's side of the diagonal. Unscaled, y = 3
    // would miss a quad that ends at 2.
    EXPECT_EQ(hit.face_index, 1u) << "above the second triangle, scaled by 2";
    EXPECT_EQ(mesh->triangle_material_index(hit.face_index), 5u);
    EXPECT_NEAR(hit.distance, 5.0f, 1e-4f);
    // Only the size of z is checked, so the test doesn't depend on which side of the triangle the
    // normal points to.
    EXPECT_NEAR(std::fabs(hit.normal.z), 1.0f, 1e-5f);
    EXPECT_FALSE(shape->raycast({11, 3, 5}, {0, 0, -1}, 4.0f, hit)) << "out of reach";
    floor->release();
    mesh->release();
}

TEST_F(ActorTest, AModifiedHeightFieldShowsOnceItsShapeTakesItAgain) {
    std::string blob = data_writer::cook_height_field("row 0/1/2 0/3/4\nrow 0/5/6 0/7/8\n");
    physx::HeightFieldDesc desc;
    desc.nb_rows = 2;
    desc.nb_columns = 2;
    desc.samples = {physx::cooked_height_field_samples(blob.data(), blob.size(), 2, 2), 4};
    physx::HeightField* field = physics->create_height_field(desc);
    physx::RigidStatic* terrain = physics->create_rigid_static(at(0, 0, 0));
    physx::HeightFieldGeometry geometry{field, 1.0f, 4.0f, 4.0f};
    physx::Shape* shape = terrain->create_shape(geometry, &material, 1, physx::Transform());

    // Rows along x, columns along z, heights along y: a ray down y onto the flat field, on
    // either side of the cell's diagonal from sample (1, 0) to sample (0, 1).
    struct Probe {
        float x, z;
        uint32_t face;
        uint16_t material;
    };
    // Two samples each way make a single cell, 4 by 4 in size, whose diagonal is the line x + z =
    // 4. The points (1, 1) and (3, 3) fall on opposite sides, and the materials 1 and 2 both come
    // from the first sample.
    for (const Probe& p : {Probe{1, 1, 0, 1}, Probe{3, 3, 1, 2}}) {
        physx::ShapeRaycastHit hit;
        ASSERT_TRUE(shape->raycast({p.x, 5, p.z}, {0, -1, 0}, 10.0f, hit));
        EXPECT_NEAR(hit.position.y, 0.0f, 1e-4f);
        EXPECT_EQ(hit.face_index, p.face);
        EXPECT_EQ(field->triangle_material_index(hit.face_index), p.material);
    }

    // The four heights go from 0 to 2 while the materials stay as cooked.
    physx::HeightFieldSample raised[4] = {{2, 1, 2}, {2, 3, 4}, {2, 5, 6}, {2, 7, 8}};
    desc.samples = {raised, 4};
    ASSERT_TRUE(field->modify_samples(0, 0, desc));
    EXPECT_EQ(field->sample(1, 1).height, 2);
    // The shape is handed the same geometry again so that it picks up the new heights; changing
    // the samples alone isn't enough to rely on.
    ASSERT_TRUE(shape->set_geometry(geometry));
    physx::ShapeRaycastHit hit;
    // The point (2, 2) lies on the diagonal, but the field is flat, so either triangle gives the
    // height 2.
    ASSERT_TRUE(shape->raycast({2, 5, 2}, {0, -1, 0}, 10.0f, hit));
    EXPECT_NEAR(hit.position.y, 2.0f, 1e-4f);
    EXPECT_FALSE(shape->set_geometry(physx::SphereGeometry{1.0f})) << "another type";
    terrain->release();
    field->release();
}

TEST_F(ActorTest, ActorsOutliveTheirSceneAndGoWithThePhysicsObject) {
    physx::RigidDynamic* body = dropped(physx::SphereGeometry{1.0f}, 0.0f);
    physx::Scene* other = physics->create_scene([&] {
        physx::SceneDesc desc(physics->tolerances_scale());
        desc.filter_shader = test_shader;
        desc.cpu_dispatcher = dispatcher;
        return desc;
    }());
    other->add_actor(*body);
    // An actor belongs to one scene at a time. The second add is refused with an error and doesn't
    // move the body.
    EXPECT_EQ(callbacks.taken_codes(), std::vector<int>{physx::error_invalid_operation});
    scene->release();
    // Releasing the scene detaches the body without destroying it, which is what lets the other
    // scene accept it next.
    EXPECT_EQ(body->scene(), nullptr);
    other->add_actor(*body);
    EXPECT_EQ(body->scene(), other);
    other->release();
    // The member scene still points at the one released above, so a live scene takes its place
    // before the test ends.
    scene = physics->create_scene([&] {
        physx::SceneDesc desc(physics->tolerances_scale());
        desc.filter_shader = test_shader;
        desc.cpu_dispatcher = dispatcher;
        return desc;
    }());
    // The body is left alive: the physics object's release takes it (the fixture counts the
    // memory back).
}

TEST_F(ActorTest, APointMovesWithTheBodysSpinAroundItsCentreOfMass) {
    physx::RigidDynamic* body = physics->create_rigid_dynamic(at(1, 0, 0));
    body->set_cmass_local_pose(at(1, 0, 0)); // the centre of mass at (2, 0, 0)
    body->set_linear_velocity({0, 0, 1});
    body->set_angular_velocity({0, 0, 2});
    // The point is one unit along y from the centre of mass. Spin 2 about z crossed with (0, 1, 0)
    // gives (-2, 0, 0), and the body's own speed adds 1 along z. Measured from the actor's origin
    // at x = 1, y would come out as 2 instead of 0.
    Vec3 v = physx::rigid_body_get_velocity_at_pos(*body, {2, 1, 0});
    EXPECT_NEAR(v.x, -2.0f, 1e-5f);
    EXPECT_NEAR(v.y, 0.0f, 1e-5f);
    EXPECT_NEAR(v.z, 1.0f, 1e-5f);
    body->release();
}

// A box resting on the ground sleeps after the library's still time, or after the wake counter.
TEST_F(ActorTest, AWokenBodySleepsAfterItsWakeCounterAndAPutToSleepBodyStops) {
    ground();
    physx::RigidDynamic* box = dropped(physx::BoxGeometry{{0.5f, 0.5f, 0.5f}}, 0.5f);
    // Counts steps until the box sleeps. The limit of 600 ends the loop for a box that stays
    // awake, so the test can go on to its checks instead of hanging.
    auto steps_to_sleep = [&] {
        int steps = 0;
        while (!box->is_sleeping() && steps < 600) {
            step();
            ++steps;
        }
        return steps;
    };
    // The first run only lets the box settle, so that both measured waits start from a sleeping
    // box at rest.
    steps_to_sleep();
    box->wake_up();
    int long_wait = steps_to_sleep();
    box->wake_up(0.4f);
    int short_wait = steps_to_sleep();
    // A counter of 0.4 s is 24 steps of 1/60 s, so 20 leaves a little slack. The default wake-up
    // has to last more than 40 steps longer.
    EXPECT_GE(short_wait, 20);
    EXPECT_LT(short_wait + 40, long_wait);

    // The speed is set first so that the zero read below comes from put_to_sleep and not from a
    // box that was already still.
    box->set_linear_velocity({3, 0, 0});
    box->put_to_sleep();
    EXPECT_TRUE(box->is_sleeping());
    EXPECT_EQ(box->linear_velocity().x, 0.0f);
    step(5);
    EXPECT_TRUE(box->is_sleeping());
    // A kinematic body can't be put to sleep by hand; the call is reported as an invalid
    // operation.
    box->set_rigid_dynamic_flag(physx::rigid_dynamic_flag_kinematic, true);
    box->put_to_sleep();
    EXPECT_EQ(callbacks.taken_codes(), std::vector<int>{physx::error_invalid_operation});
}

} // namespace
} // namespace korvalin::test
