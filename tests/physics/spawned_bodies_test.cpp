/*
 * Checks how a template's flag word ends up in a shape's flags, and how a world keeps the list of
 * the actors spawned into it. The first two tests need no world: they ask a FixedShapeFlags
 * directly and read the descriptions that the shape builders append. The others spawn boxes
 * through create_actor and add_spawned_actor, then compare PhysX flags or the list. An actor taken
 * off the list is still alive and has to be destroyed by the caller; one left on it goes when
 * TearDown destroys the world.
 */
#include "physics/spawned_bodies.h"
#include "platform/physx/rigid_actor.h"
#include "tests/physics/physics_fixture.h"

#include <cstring>

namespace korvalin::test {
namespace {

TEST(FixedShapeFlags, AnswersFromOneFlagWordForEveryShape) {
    struct Case {
        u32 flags;
        bool trigger, collides, queryable, contact_response;
    };
    // The trigger bit alone already rules out collision, so adding the no-simulation bit to it
    // changes nothing. The other three bits turn off one answer apiece and leave the rest as in
    // the row for 0.
    const Case cases[] = {
        {0, false, true, true, true},
        {shape_template_no_simulation, false, false, true, true},
        {shape_template_no_contact_response, false, true, true, false},
        {shape_template_no_scene_queries, false, true, false, true},
        {shape_template_trigger, true, false, true, true},
        {shape_template_trigger | shape_template_no_simulation, true, false, true, true},
        {shape_template_trigger | shape_template_no_scene_queries, true, false, false, true},
    };
    for (const Case& c : cases) {
        FixedShapeFlags flags(c.flags);
        // The object is built from the word alone and knows no shape count, so index 7 has to get
        // the same answers as index 0.
        for (u32 shape : {0u, 7u}) {
            EXPECT_EQ(flags.is_trigger(shape), c.trigger) << c.flags;
            EXPECT_EQ(flags.collides(shape), c.collides) << c.flags;
            EXPECT_EQ(flags.is_queryable(shape), c.queryable) << c.flags;
            EXPECT_EQ(flags.has_contact_response(shape), c.contact_response) << c.flags;
        }
    }
}

TEST(SpawnedBodies, BuildersAppendOneShapeAtTheIdentityWithTheTemplatesWordAndFilter) {
    PodArray<ActorShapeDescription> shapes(default_allocator());
    // The two filter words differ, so a builder that swapped mask_a and mask_b would fail below.
    ShapeTemplate shape_template{shape_template_trigger, {3, 4}};
    MaterialValues material = default_material_values;
    material.restitution = 0.7f;
    // A builder returns the index its shape got in the array: 0, 1 and 2 for three calls on an
    // empty one.
    EXPECT_EQ(add_sphere_shape(shapes, 0.5f, material, shape_template), 0u);
    EXPECT_EQ(add_box_shape(shapes, {1, 2, 3}, material, shape_template), 1u);
    EXPECT_EQ(add_plane_shape(shapes, {0, 0, 1}, material, shape_template), 2u);
    ASSERT_EQ(shapes.size(), 3u);
    EXPECT_EQ(shapes[0].kind, u32(shape_kind_sphere));
    EXPECT_EQ(shapes[0].geometry.radius, 0.5f);
    EXPECT_EQ(shapes[1].kind, u32(shape_kind_box));
    EXPECT_EQ(shapes[1].geometry.half_extents.y, 2.0f);
    EXPECT_EQ(shapes[2].kind, u32(shape_kind_plane));
    EXPECT_EQ(shapes[2].geometry.normal.z, 1.0f);
    for (const ActorShapeDescription& shape : shapes) {
        EXPECT_EQ(shape.flags, u32(shape_template_trigger));
        EXPECT_EQ(shape.filter.mask_a, 3u);
        EXPECT_EQ(shape.filter.mask_b, 4u);
        EXPECT_EQ(shape.material.restitution, 0.7f);
        Matrix4x4 identity = Matrix4x4::identity();
        // Compares bytes, not values, so the pose must be exactly what Matrix4x4::identity()
        // gives; even a -0.0 for a 0.0 would fail.
        EXPECT_EQ(std::memcmp(&shape.local_pose, &identity, sizeof identity), 0);
    }
}

class SpawnedBodiesTest : public PhysicsWorldTest {
protected:
    void SetUp() override { world = make(); }
    void TearDown() override { sdk.destroy_world(world); }

    // As the script table spawns: a static body at a position, its flag source over the word.
    Actor* spawn_box(const Vector3& at, u32 flag_word) {
        PodArray<ActorShapeDescription> shapes(default_allocator());
        add_box_shape(shapes, {0.5f, 0.5f, 0.5f}, default_material_values, {flag_word, {1, 1}});
        ActorCreationDescription description = actor_description({});
        description.shapes = shapes.data();
        description.shape_count = shapes.size();
        ShapeFlagSource* flags = make_object<FixedShapeFlags>(world->allocator(), flag_word);
        Actor* actor = world->create_actor(description, flags, translation(at.x, at.y, at.z),
                                            0, 1, 2);
        if (actor)
            world->add_spawned_actor(actor);
        return actor;
    }

    PhysxWorld* world = nullptr;
};

TEST_F(SpawnedBodiesTest, ATriggerBoxTakesNoSimulationAndKeepsItsFlagsAcrossCollisionSwitches) {
    struct Case {
        u32 word;
        bool queryable;
    };
    const Case cases[] = {
        {shape_template_trigger | shape_template_no_simulation, true},
        {shape_template_trigger | shape_template_no_simulation | shape_template_no_scene_queries,
         false},
        {0, true},
    };
    for (const Case& c : cases) {
        Actor* box = spawn_box({0, 0, 0}, c.word);
        ASSERT_NE(box, nullptr);
        u32 before = shape_of(*box, 0)->flags();
        bool trigger = c.word & shape_template_trigger;
        EXPECT_EQ((before & physx::shape_flag_trigger) != 0, trigger) << c.word;
        EXPECT_EQ((before & physx::shape_flag_simulation) != 0, !trigger) << c.word;
        // A trigger is expected without the scene query flag even where its word allows queries:
        // the first row has queryable true, yet the shape must not carry the flag.
        EXPECT_EQ((before & physx::shape_flag_scene_query) != 0, c.queryable && !trigger) << c.word;
        // Off and on again must give back the very same flags. A switch that simply set the
        // simulation flag would turn the trigger boxes solid.
        box->set_collision_enabled(false);
        box->set_collision_enabled(true);
        EXPECT_EQ(shape_of(*box, 0)->flags(), before) << c.word;
        // Taken off the list before it is destroyed, so that the list holds no dangling pointer.
        world->remove_spawned_actor(box);
        world->destroy_actor(box);
    }
}

TEST_F(SpawnedBodiesTest, RemovingKeepsTheOrderOfTheRestAndTheWorldTakesTheRemainderWithIt) {
    Actor* first = spawn_box({0, 0, 0}, 0);
    Actor* second = spawn_box({2, 0, 0}, 0);
    Actor* third = spawn_box({4, 0, 0}, 0);
    // The first of three is removed because that tells shifting from swapping: filling the gap
    // with the last entry would leave third before second.
    world->remove_spawned_actor(first);
    world->destroy_actor(first);
    ASSERT_EQ(world->spawned_actors().size(), 2u);
    EXPECT_EQ(world->spawned_actors()[0], second);
    EXPECT_EQ(world->spawned_actors()[1], third);

    // An actor never listed is no entry to remove.
    Actor* other = create_actor(*world, {sphere_shape(1)});
    world->remove_spawned_actor(other);
    EXPECT_EQ(world->spawned_actors().size(), 2u);
    world->destroy_actor(other);
    // second and third go with the world (TearDown); the sanitizer's leak check sees them freed.
}

} // namespace
} // namespace korvalin::test
