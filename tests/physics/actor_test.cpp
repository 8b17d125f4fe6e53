/*
 * Exercises actors through the calls a game makes on them and checks the result in the PhysX
 * objects underneath. The first tests cover the pool that hands out actor records and the
 * conversions between matrices and PhysX transforms; the rest create actors in the fixture's world
 * and move, switch, push, raycast or reshape them. An actor keeps its scale beside the PhysX pose,
 * and its shape flags can be asked for again from a flag source, so several tests compare both
 * sides. Tests that create meshes or height fields destroy the actor first and release the
 * resources afterwards.
 */
#include "foundation/math/math_values.h"
#include "physics/actor_reference.h"
#include "physics/pose_conversions.h"
#include "platform/physx/physx.h"
#include "tests/physics/physics_fixture.h"
#include "tests/support/log_capture.h"
#include "tools/data_writer/physics_cooking.h"

#include <cmath>
#include <cstring>

namespace korvalin::test {
namespace {

class ActorTest : public ActorWorldTest {
protected:
    // For actors created dynamic: the result of as_rigid_dynamic is dereferenced without a check.
    physx::RigidDynamic& body(Actor* actor) { return *actor->physx_actor->as_rigid_dynamic(); }
};

TEST_F(ActorTest, ThePoolReusesTheLastFreedRecordAndAddsBlocksOf1024) {
    ActorPool& pool = world->actor_pool();
    std::vector<Actor*> records;
    // Fills the first block exactly, which needs a pool that starts empty; the next allocation
    // then has to open another block.
    for (u32 i = 0; i < ActorPool::block_size; ++i)
        records.push_back(pool.allocate(world, nullptr, 0, i, nullptr));
    EXPECT_EQ(pool.block_count(), 1u);
    Actor* extra = pool.allocate(world, nullptr, 0, 0, nullptr);
    EXPECT_EQ(pool.block_count(), 2u) << "the 1025th opens a second block";

    Actor* freed = records[10];
    // A record has serial -1 until a reference to it is made. The first reference takes serial 0,
    // the next one in this pool takes 1.
    make_actor_reference(pool, freed);
    EXPECT_EQ(freed->serial, 0);
    pool.free(freed);
    EXPECT_EQ(freed->tag, 0u);
    // The record comes back with its tag restored and its serial at -1 again. Its next reference
    // gets 1, so an old reference holding 0 cannot match the new actor in the same record.
    Actor* again = pool.allocate(world, nullptr, 0, 99, nullptr);
    EXPECT_EQ(again, freed);
    EXPECT_EQ(again->serial, -1);
    EXPECT_EQ(again->tag, actor_tag);
    EXPECT_EQ(make_actor_reference(pool, again).serial, 1) << "serials are never reused";
    EXPECT_EQ(pool.live_count(), ActorPool::block_size + 1);
    // records[10] and again are the same pointer, so this loop already frees the reused record;
    // freeing again as well would free it twice.
    for (Actor* record : records)
        pool.free(record);
    pool.free(extra);
    EXPECT_EQ(pool.live_count(), 0u);
}

TEST_F(ActorTest, PosesConvertBothWaysAndAZeroQuaternionIsTheIdentity) {
    physx::Transform zero{{0, 0, 0, 0}, {1, 2, 3}};
    Matrix4x4 m = matrix4x4_from_px_transform(zero);
    Matrix4x4 expected = translation(1, 2, 3);
    // Compares bits, not values: even a negative zero in the converted matrix would fail.
    EXPECT_EQ(std::memcmp(&m, &expected, sizeof m), 0);

    // A quarter turn about z with the axes scaled by 3: the scaled form drops the scale.
    Matrix4x4 turned = translation(4, 5, 6);
    // Row 0 becomes (0, 3, 0) and row 1 (-3, 0, 0). The turn is 90 degrees, so z and w of the unit
    // quaternion are the sine and cosine of 45 degrees, both sqrt(0.5).
    turned.m[0][0] = 0, turned.m[0][1] = 3;
    turned.m[1][0] = -3, turned.m[1][1] = 0;
    turned.m[2][2] = 3;
    physx::Transform t = px_transform_from_scaled_matrix4x4(turned);
    EXPECT_NEAR(t.q.z, std::sqrt(0.5f), 1e-6f);
    EXPECT_NEAR(t.q.w, std::sqrt(0.5f), 1e-6f);
    EXPECT_EQ(t.p.y, 5.0f);
    Matrix4x4 back = matrix4x4_from_px_transform(t);
    EXPECT_NEAR(back.m[0][1], 1.0f, 1e-6f);
    EXPECT_NEAR(back.m[1][0], -1.0f, 1e-6f);
    // This form does not normalise the axes, which are 3 long here, so the squared length of the
    // quaternion leaves the 1 of a rotation. Callers with a scaled matrix need the other form.
    physx::Transform raw = px_transform_from_matrix4x4(turned);
    EXPECT_GT(raw.q.x * raw.q.x + raw.q.y * raw.q.y + raw.q.z * raw.q.z + raw.q.w * raw.q.w, 2.0f)
        << "the axes as they are: no unit quaternion";
    EXPECT_EQ(raw.p.x, 4.0f);
}

TEST_F(ActorTest, TeleportKeepsTheScaleThePoseCarries) {
    Actor* actor = create({box_shape({1, 1, 1})}, dynamic);
    Matrix4x4 wide = translation(1, 2, 3);
    wide.m[0][0] = 2;
    actor->teleport(wide);
    EXPECT_FLOAT_EQ(actor->scale.x, 2.0f);
    EXPECT_FLOAT_EQ(actor->physx_actor->global_pose().p.z, 3.0f);
    // The PhysX pose holds no scale; pose() multiplies the kept scale back in, so row 0 is 2 long
    // again and row 1 stays 1.
    Matrix4x4 pose = actor->pose();
    EXPECT_FLOAT_EQ(math::length(math::row(pose, 0)), 2.0f);
    EXPECT_FLOAT_EQ(math::length(math::row(pose, 1)), 1.0f);

    // A degenerate axis: the rotation becomes the identity, the scale keeps the length.
    Matrix4x4 flat = translation(7, 0, 0);
    // The axes form a quarter turn, but the y axis is only 1e-6 long. Keeping that turn would give
    // q.w of about 0.707, so the 1 expected below shows that the rotation was replaced.
    flat.m[0][0] = 0, flat.m[0][1] = 1;
    flat.m[1][0] = -1e-6f, flat.m[1][1] = 0;
    actor->teleport(flat);
    physx::Transform placed = actor->physx_actor->global_pose();
    EXPECT_FLOAT_EQ(placed.p.x, 7.0f);
    EXPECT_FLOAT_EQ(placed.q.w, 1.0f);
    EXPECT_FLOAT_EQ(actor->scale.y, 1e-6f);

    LogCapture log;
    // One NaN in the position rejects the whole teleport: position and scale both keep the values
    // of the call before.
    Matrix4x4 broken = translation(0, std::nanf(""), 0);
    actor->teleport(broken);
    EXPECT_FLOAT_EQ(actor->physx_actor->global_pose().p.x, 7.0f);
    EXPECT_FLOAT_EQ(actor->scale.y, 1e-6f);
    EXPECT_TRUE(log.contains("is not finite; it stays"));
}

TEST_F(ActorTest, EnablingCollisionAskTheFlagSourceAndAnUnchangedSwitchTouchesNothing) {
    Actor* gate = create({box_shape({1, 1, 1}, shape_template_trigger)}, 0, Matrix4x4::identity(),
                         shape_template_trigger);
    physx::Shape* shape = gate->physx_actor->nb_shapes() ? shape_of(*gate, 0) : nullptr;
    ASSERT_NE(shape, nullptr);
    ASSERT_TRUE(shape->flags() & physx::shape_flag_trigger);
    // Someone changed the shape behind the actor's back: an unchanged switch leaves it so.
    shape->set_flag(physx::shape_flag_trigger, false);
    // The gate was created with collision on, so this call changes no state and must not write the
    // shape's flags.
    gate->set_collision_enabled(true);
    EXPECT_FALSE(shape->flags() & physx::shape_flag_trigger);

    gate->set_collision_enabled(false);
    EXPECT_FALSE(shape->flags() & (physx::shape_flag_trigger | physx::shape_flag_simulation));
    // The trigger flag was cleared by hand and by the disabling call, so its return can come only
    // from the flag source given at creation. The source names a trigger, hence no simulation
    // flag.
    gate->set_collision_enabled(true);
    EXPECT_TRUE(shape->flags() & physx::shape_flag_trigger) << "from the flag source";
    EXPECT_FALSE(shape->flags() & physx::shape_flag_simulation);

    gate->set_scene_query_enabled(false);
    EXPECT_FALSE(shape->flags() & physx::shape_flag_scene_query);
    EXPECT_FALSE(gate->is_scene_query_enabled());
    gate->set_scene_query_enabled(true);
    EXPECT_TRUE(shape->flags() & physx::shape_flag_scene_query);
}

TEST_F(ActorTest, AContactResponseSwitchDecidesWhetherABodyRestsOnTheGround) {
    create({box_shape({10, 10, 1})}, 0, translation(0, 0, -1));
    // The skin puts the ground's top at -1 + 1.025 = 0.025 and the box's bottom at 0.55 - 0.525 =
    // 0.025, so the box starts at its resting height.
    Actor* box = create({box_shape({0.5f, 0.5f, 0.5f})}, dynamic, translation(0, 0, 0.55f));
    step(*world, 30);
    EXPECT_NEAR(box->physx_actor->global_pose().p.z, 0.55f, 0.05f);
    box->set_contact_response_enabled(false);
    step(*world, 30);
    EXPECT_LT(box->physx_actor->global_pose().p.z, 0.0f) << "falls through without response";
}

TEST_F(ActorTest, ImpulsesVelocitiesAndPushesChangeTheBody) {
    Actor* actor =
        create({box_shape({0.5f, 0.5f, 0.5f})}, dynamic | actor_template_gravity_disabled);
    // Gravity is off and no step runs between the calls, so each check reads the sum of the
    // changes made so far.
    physx::RigidDynamic& b = body(actor);
    f32 mass = b.mass();
    ASSERT_GT(mass, 0.0f);
    // An impulse equal to the mass changes the velocity by exactly 1, whatever mass the body was
    // given.
    actor->add_impulse({mass, 0, 0});
    EXPECT_NEAR(b.linear_velocity().x, 1.0f, 1e-4f);
    actor->add_velocity({0, 2, 0});
    EXPECT_NEAR(b.linear_velocity().y, 2.0f, 1e-4f);
    actor->push({0, 0, 4}, 0.0f);
    EXPECT_EQ(b.linear_velocity().z, 0.0f) << "a push of no mass changes nothing";
    actor->push({0, 0, 4}, mass);
    EXPECT_NEAR(b.linear_velocity().z, 2.0f, 1e-4f) << "an equal mass gives half";
    actor->add_angular_velocity({0, 0, 1});
    EXPECT_NEAR(b.angular_velocity().z, 1.0f, 1e-5f);
    // A velocity at a point off the centre also turns the body.
    actor->add_velocity_at({0, 1, 0}, math::add(actor->center_of_mass(), {1, 0, 0}));
    // The 2 from before plus 1. The lever (1, 0, 0) crossed with the velocity (0, 1, 0) points
    // along +z, so the spin grows beyond the 1 it already had.
    EXPECT_NEAR(b.linear_velocity().y, 3.0f, 1e-4f);
    EXPECT_GT(b.angular_velocity().z, 1.0f);

    Actor* wall = create({box_shape({1, 1, 1})}, 0, translation(0, 5, 0));
    wall->add_impulse({1, 0, 0}); // a static actor takes nothing
    // A static actor still answers with its place in the world.
    Vector3 centre = wall->center_of_mass();
    EXPECT_EQ(centre.y, 5.0f);
}

TEST_F(ActorTest, RaycastMaterialNamesTheMaterialOfTheTriangleHit) {
    std::string blob = data_writer::cook_triangle_mesh(
        "vertex -2 -2 0\nvertex 2 -2 0\nvertex 2 2 0\nvertex -2 2 0\n"
        "triangle 0 1 2 material 3\ntriangle 0 2 3 material 5\n");
    physx::TriangleMesh* mesh = sdk.create_triangle_mesh(blob.data(), u32(blob.size()));
    ActorShapeDescription floor = shape_description(shape_kind_triangle_mesh);
    floor.geometry.triangle_mesh = mesh;
    // Each sample reads height/material0/material1, so both triangles of the cell can be told
    // apart by 6 and 7.
    std::string samples = data_writer::cook_height_field("row 0/6/7 0/6/7\nrow 0/6/7 0/6/7\n");
    physx::HeightField* field = sdk.create_height_field(samples.data(), u32(samples.size()), 2, 2);
    ActorShapeDescription terrain = shape_description(shape_kind_height_field);
    terrain.geometry.height_field = {field, 1.0f, 1.0f, 1.0f, 0};
    // The field lies in the x-z plane of its shape: turned so that its heights point up z.
    Matrix4x4 upright = translation(10, 0, 0);
    // A field point (x, 0, z) lands at (10 + x, -z, 0) in the world. The probe at (10.2, -0.2)
    // therefore hits field point (0.2, 0.2) in the first triangle, and (10.8, -0.8) hits (0.8,
    // 0.8) in the second.
    upright.m[1][1] = 0, upright.m[1][2] = 1;
    upright.m[2][1] = -1, upright.m[2][2] = 0;
    terrain.local_pose = upright;
    Actor* ground = create({floor, terrain});

    struct Probe {
        Vector3 origin;
        bool hit;
        i32 material;
    };
    // The field's cell is split between its samples (1, 0) and (0, 1): its first triangle, near
    // sample (0, 0), takes material0, the other, near (1, 1), material1.
    const Probe probes[] = {
        {{1, -1, 5}, true, 3},        {{-1, 1, 5}, true, 5},   {{10.2f, -0.2f, 5}, true, 6},
        {{10.8f, -0.8f, 5}, true, 7}, {{30, 0, 5}, false, -1},
    };
    for (const Probe& p : probes) {
        ActorMaterialHit hit = ground->raycast_material(p.origin, {0, 0, -1}, 10.0f);
        EXPECT_EQ(hit.hit, p.hit) << p.origin.x;
        EXPECT_EQ(hit.material, p.material) << p.origin.x << " " << p.origin.y;
        // The rays start 5 above surfaces at z = 0. A miss reports the full length of the ray, 10,
        // along with material -1.
        EXPECT_FLOAT_EQ(hit.distance, p.hit ? 5.0f : 10.0f);
    }
    // The actor goes before the mesh and field that its shapes use, and made is emptied so that it
    // keeps no pointer to the destroyed actor.
    world->destroy_actor(ground);
    made.clear();
    sdk.release_triangle_mesh(mesh);
    sdk.release_height_field(field);
}

TEST_F(ActorTest, AHeightFieldUpdateGoesToTheFirstHeightFieldOnly) {
    std::string samples = data_writer::cook_height_field("row 0 0\nrow 0 0\n");
    physx::HeightField* first = sdk.create_height_field(samples.data(), u32(samples.size()), 2, 2);
    physx::HeightField* second = sdk.create_height_field(samples.data(), u32(samples.size()), 2, 2);
    ActorShapeDescription a = shape_description(shape_kind_height_field);
    a.geometry.height_field = {first, 1.0f, 1.0f, 1.0f, 0};
    ActorShapeDescription b = a;
    b.geometry.height_field.field = second;
    // The box is shape 0, so the two fields are shapes 1 and 2; the update has to skip the box to
    // find the first field.
    Actor* ground = create({box_shape({1, 1, 1}), a, b});
    physx::HeightFieldSample raised[6] = {{3, 0, 0}, {3, 0, 0}, {3, 0, 0},
                                          {3, 0, 0}, {3, 0, 0}, {3, 0, 0}};
    // Samples of other counts than the first field's are refused, never read.
    EXPECT_FALSE(ground->update_height_field(raised, 2, 3));
    EXPECT_EQ(first->sample(1, 1).height, 0);
    EXPECT_TRUE(ground->update_height_field(raised, 2, 2));
    // The test still holds the first field, as a unit resource holds the field its units share:
    // the shape takes a copy of its own and the shared field keeps its samples.
    const physx::HeightField* own = shape_of(*ground, 1)->geometry().height_field().field;
    ASSERT_NE(own, first);
    EXPECT_EQ(own->sample(1, 1).height, 3);
    EXPECT_EQ(first->sample(1, 1).height, 0);
    EXPECT_EQ(shape_of(*ground, 2)->geometry().height_field().field, second);
    EXPECT_EQ(second->sample(1, 1).height, 0);
    physx::ShapeRaycastHit hit;
    // The ray starts at y = 10 over the middle of the cell, so it finds the surface the shape
    // collides with, not just the stored samples.
    ASSERT_TRUE(shape_of(*ground, 1)->raycast({0.5f, 10, 0.5f}, {0, -1, 0}, 20.0f, hit));
    EXPECT_NEAR(hit.position.y, 3.0f, 1e-4f) << "the shape took the new samples";
    // The copy is the shape's alone: the next update changes it in place.
    for (physx::HeightFieldSample& sample : raised)
        sample.height = 5;
    EXPECT_TRUE(ground->update_height_field(raised, 2, 2));
    // The pointer must be unchanged, which tells a change in place from a second copy.
    EXPECT_EQ(shape_of(*ground, 1)->geometry().height_field().field, own);
    EXPECT_EQ(own->sample(1, 1).height, 5);
    ASSERT_TRUE(shape_of(*ground, 1)->raycast({0.5f, 10, 0.5f}, {0, -1, 0}, 20.0f, hit));
    EXPECT_NEAR(hit.position.y, 5.0f, 1e-4f);
    // The test releases the two fields it created; the shape's own copy is not released here.
    world->destroy_actor(ground);
    made.clear();
    sdk.release_height_field(first);
    sdk.release_height_field(second);
}

} // namespace
} // namespace korvalin::test
