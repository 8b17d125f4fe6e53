/*
 * Checks what becomes of an actor description when a physics world makes, changes and releases an
 * actor: shape sizes, flags, materials, mass, filter words, the dynamic and kinematic lists and
 * the posted events. Tests build through the fixture's create, or, where they need their own flag
 * source or body values, call world->create_actor and add the result to made by hand. Results are
 * read back from the physics shapes and bodies under the actor. A LogCapture has to exist before
 * the call whose messages it is to hold. Expected sizes include a skin of 0.025 that is added
 * after scaling.
 */
#include "foundation/text/id_hash.h"
#include "physics/actor_reference.h"
#include "physics/physics_event_callback.h"
#include "platform/physx/physx.h"
#include "tests/physics/physics_fixture.h"
#include "tests/support/log_capture.h"
#include "tools/data_writer/physics_cooking.h"

#include <cmath>
#include <cstring>

namespace korvalin::test {
namespace {

Matrix4x4 scaled(f32 x, f32 y, f32 z) {
    Matrix4x4 m = Matrix4x4::identity();
    m.m[0][0] = x;
    m.m[1][1] = y;
    m.m[2][2] = z;
    return m;
}

// Answers per shape index, to show which index an actor asks about.
class PerShapeFlags final : public ShapeFlagSource {
public:
    explicit PerShapeFlags(std::vector<bool> collides) : collides_(std::move(collides)) {}
    bool is_trigger(u32) const override { return false; }
    // at() throws on an index past the list, so an actor that asks with too large an index fails
    // the test instead of reading stray memory.
    bool collides(u32 shape) const override { return collides_.at(shape); }
    bool is_queryable(u32) const override { return true; }
    bool has_contact_response(u32) const override { return true; }

private:
    std::vector<bool> collides_;
};

class ActorCreationTest : public ActorWorldTest {
protected:
    // One triangle in the z = 0 plane, cooked and loaded from memory. The caller holds the
    // returned reference and gives it back with release_triangle_mesh.
    physx::TriangleMesh* triangle_mesh() {
        std::string blob = data_writer::cook_triangle_mesh(
            "vertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\ntriangle 0 1 2 material 4\n");
        return sdk.create_triangle_mesh(blob.data(), u32(blob.size()));
    }
};

TEST_F(ActorCreationTest, SizesGrowByTheSkinAndTakeTheActorsScaleInTheShapesAxes) {
    Actor* plain = create({box_shape({1, 1, 1})});
    physx::Vec3 half = shape_of(*plain, 0)->geometry().box().half_extents;
    EXPECT_FLOAT_EQ(half.x, 1.025f);
    EXPECT_FLOAT_EQ(half.z, 1.025f);

    // The shape's x axis is the actor's y axis, its y axis the actor's -x axis.
    Matrix4x4 turned = translation(1, 0, 0);
    turned.m[0][0] = 0, turned.m[0][1] = 1;
    turned.m[1][0] = -1, turned.m[1][1] = 0;
    ActorShapeDescription capsule = shape_description(shape_kind_capsule);
    capsule.geometry.capsule = {1.0f, 0.0f};
    // With scale (2, 1, 1) the box's x half extent lies along the actor's y and stays 1 + 0.025,
    // while its y half extent lies along the actor's x and becomes 1 * 2 + 0.025. A sphere cannot
    // stretch, so it takes the mean of the three scales, (2 + 1 + 1) / 3 = 4/3, before the skin.
    Actor* stretched =
        create({box_shape({1, 1, 1}, 0, turned), sphere_shape(1)}, dynamic, scaled(2, 1, 1));
    physx::Shape* box = shape_of(*stretched, 0);
    half = box->geometry().box().half_extents;
    EXPECT_FLOAT_EQ(half.x, 1.025f);
    EXPECT_FLOAT_EQ(half.y, 2.025f);
    EXPECT_FLOAT_EQ(box->local_pose().p.x, 2.0f) << "the translation takes the actor's scale";
    EXPECT_FLOAT_EQ(shape_of(*stretched, 1)->geometry().sphere().radius, 4.0f / 3 + 0.025f);
    EXPECT_FLOAT_EQ(stretched->scale.x, 2.0f);

    // Squeezed along x the capsule is shorter than its two caps: only the skin is left of its
    // length.
    Actor* squeezed = create({capsule}, dynamic, scaled(0.5f, 1, 1));
    // The radius lies across the squeezed axis, keeps scale 1 and gives 1 + 0.025. The length
    // between the caps would come out negative, so it is held at 0 before the skin is added.
    physx::CapsuleGeometry short_capsule = shape_of(*squeezed, 0)->geometry().capsule();
    EXPECT_FLOAT_EQ(short_capsule.radius, 1.025f);
    EXPECT_FLOAT_EQ(short_capsule.half_height, 0.025f);
}

TEST_F(ActorCreationTest, MeshesTheCombinationsCannotTakeAreLoggedAndMadePlain) {
    physx::TriangleMesh* mesh = triangle_mesh();
    ActorShapeDescription shape =
        shape_description(shape_kind_triangle_mesh, shape_template_trigger);
    shape.geometry.triangle_mesh = mesh;
    struct Case {
        u32 actor_flags;
        u32 shape_flags;
        const char* message;
        u32 layer_flags;
    };
    // A refused combination does not cost the actor its shape: the mesh stays and still answers
    // scene queries, without the trigger or simulation role it cannot have. The last row, a static
    // mesh that is no trigger, is the supported case and logs nothing.
    const Case cases[] = {
        {0, shape_template_trigger, "Trigger shapes cannot be triangle meshes or height fields",
         physx::shape_flag_scene_query},
        {dynamic, 0, "Collision is not supported for dynamic triangle meshes",
         physx::shape_flag_scene_query},
        {0, 0, nullptr, physx::shape_flag_simulation | physx::shape_flag_scene_query},
    };
    for (const Case& c : cases) {
        shape.flags = c.shape_flags;
        // A fresh capture for each case, so that a message from an earlier row can neither satisfy
        // nor spoil this one.
        LogCapture log;
        Actor* actor = create({shape}, c.actor_flags);
        ASSERT_NE(actor, nullptr);
        // The visualization bit is masked out because the table does not list it; the remaining
        // bits must match exactly.
        u32 flags = shape_of(*actor, 0)->flags() & ~physx::shape_flag_visualization;
        EXPECT_EQ(flags, c.layer_flags);
        if (c.message) {
            EXPECT_TRUE(log.contains(std::string("Physics: Invalid actor \"") +
                                     IdHash32::to_string(IdHash32(7)) + "\" in " +
                                     IdHash64::to_string(IdHash64(9)) + ": " + c.message))
                << c.message;
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
    // This drops the test's own reference; the shapes made from the mesh hold theirs.
    sdk.release_triangle_mesh(mesh);
}

TEST_F(ActorCreationTest, ShapesThatCannotBeMadeAreSkippedAndTheOthersKeepTheirIndex) {
    ActorShapeDescription unknown = box_shape({1, 1, 1});
    unknown.kind = 9;
    ActorShapeDescription uncooked = shape_description(shape_kind_convex_mesh);
    LogCapture log;
    // Index 1 answers true and index 3 false, so the sphere's flag tells which number it asked
    // with: by its position among the made shapes it would collide, by its description index it
    // does not.
    ShapeFlagSource* flags =
        make_object<PerShapeFlags>(world->allocator(), std::vector<bool>{true, true, true, false});
    std::vector<ActorShapeDescription> shapes = {box_shape({1, 1, 1}), unknown, uncooked,
                                                 sphere_shape(1)};
    Actor* actor = world->create_actor(actor_description(shapes), flags, Matrix4x4::identity(),
                                        0, 7, 9);
    ASSERT_NE(actor, nullptr);
    made.push_back(actor);
    EXPECT_EQ(actor->num_shapes(), 2u);
    EXPECT_TRUE(log.contains("shape 1 is skipped: its kind is not a shape kind"));
    EXPECT_TRUE(log.contains("shape 2 is skipped: its mesh was not made"));
    // The sphere was description 3: it answers as index 3, not as its position 1.
    actor->set_collision_enabled(false);
    actor->set_collision_enabled(true);
    EXPECT_TRUE(shape_of(*actor, 0)->flags() & physx::shape_flag_simulation);
    EXPECT_FALSE(shape_of(*actor, 1)->flags() & physx::shape_flag_simulation);
}

TEST_F(ActorCreationTest, APoseThePhysicsRefusesMakesNoActorAndLeavesNothing) {
    // The total is taken before create, so an equal total afterwards shows that the refused
    // creation gave back everything it had allocated from the world.
    u64 before = world->allocator().total_allocated();
    LogCapture log;
    Actor* actor = create({box_shape({1, 1, 1})}, 0, translation(std::nanf(""), 0, 0));
    EXPECT_EQ(actor, nullptr);
    EXPECT_TRUE(log.contains("the physics cannot make it"));
    EXPECT_EQ(world->allocator().total_allocated(), before) << "the flag source went too";
}

TEST_F(ActorCreationTest, EqualMaterialValuesShareOneMaterial) {
    ActorShapeDescription slippery = box_shape({1, 1, 1});
    slippery.material.dynamic_friction = 0.01f;
    Actor* a = create({box_shape({1, 1, 1}), slippery});
    Actor* b = create({sphere_shape(1)}, dynamic);
    // Three shapes with two distinct sets of values leave two materials. The sphere of b finds the
    // one that the first box of a made, so sharing goes across actors and kinds of shape.
    EXPECT_EQ(world->materials().size(), 2u);
    EXPECT_EQ(shape_of(*a, 0)->material(0), shape_of(*b, 0)->material(0));
    EXPECT_NE(shape_of(*a, 1)->material(0), shape_of(*a, 0)->material(0));
    EXPECT_EQ(shape_of(*a, 1)->material(0)->dynamic_friction(), 0.01f);
}

TEST_F(ActorCreationTest, MassComesFromInertiaMassOrDensityInThatOrder) {
    const f32 sphere_volume = 4.0f / 3 * 3.14159265f;
    auto body = [](Actor* actor) { return actor->physx_actor->as_rigid_dynamic(); };

    ActorCreationDescription inertia = actor_description({sphere_shape(1)}, dynamic);
    std::vector<ActorShapeDescription> one = {sphere_shape(1)};
    // The description points at its shapes instead of holding them, and the braced list it was
    // built from is gone after that statement. The named vector outlives both creations that use
    // the description.
    inertia.shapes = one.data();
    // The floor for each component is min_inertia_ratio times the largest, 0.1 * 2 = 0.2, so y
    // rises from 0.01 to 0.2 while x and z stay. The mass of 5 is set as well, to show that a
    // given inertia wins and the mass stays at 1.
    inertia.body.inertia = {2, 0.01f, 1};
    inertia.body.min_inertia_ratio = 0.1f;
    inertia.body.mass = 5;
    Actor* clamped =
        world->create_actor(inertia, make_object<FixedShapeFlags>(world->allocator(), 0u),
                            Matrix4x4::identity(),  0, 1, 1);
    made.push_back(clamped);
    physx::Vec3 tensor = body(clamped)->mass_space_inertia_tensor();
    EXPECT_FLOAT_EQ(tensor.y, 0.2f) << "raised to a tenth of the largest";
    EXPECT_EQ(tensor.x, 2.0f);
    EXPECT_EQ(body(clamped)->mass(), 1.0f) << "the mass is not changed";

    // A zero inertia counts as not given, so the next source in the order, the mass, is used.
    inertia.body.inertia = {0, 0, 0};
    Actor* given =
        world->create_actor(inertia, make_object<FixedShapeFlags>(world->allocator(), 0u),
                            Matrix4x4::identity(),  0, 1, 1);
    made.push_back(given);
    EXPECT_FLOAT_EQ(body(given)->mass(), 5.0f);

    // Densities 1000, 1000, 4000: the third differs and makes the average 2000.
    std::vector<ActorShapeDescription> three = {sphere_shape(1),
                                                sphere_shape(1, 0, translation(3, 0, 0)),
                                                sphere_shape(1, 0, translation(6, 0, 0))};
    three[2].material.density = 4000;
    LogCapture log;
    Actor* averaged = create(three, dynamic);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "PhysicsWorld: create_actor: Shape density varies. Using average."});
    // The volume is that of the shape with its skin: 2000 * 3 * 4.18879 * 1.025^3 is about 27065.
    // Without the skin it would be about 25133, far outside the tolerance of 1.
    f32 radius = 1.025f;
    EXPECT_NEAR(body(averaged)->mass(), 2000 * 3 * sphere_volume * radius * radius * radius, 1.0f);

    Actor* triggers = create({sphere_shape(1, shape_template_trigger)}, dynamic);
    EXPECT_EQ(body(triggers)->mass(), 1.0f) << "no simulated shape: the layer's default";
}

TEST_F(ActorCreationTest, ActorFlagsDisableCollisionResponseAndGravity) {
    Actor* ghost = create({box_shape({1, 1, 1})}, dynamic | actor_template_collision_disabled);
    EXPECT_FALSE(ghost->is_collision_enabled());
    EXPECT_FALSE(shape_of(*ghost, 0)->flags() & physx::shape_flag_simulation);

    Actor* numb = create({box_shape({1, 1, 1})}, dynamic | actor_template_no_contact_response);
    EXPECT_FALSE(numb->contact_response_enabled);
    // Bit 30 of word1 carries the contact response; the two actors differ in that template flag
    // alone.
    EXPECT_EQ(shape_of(*numb, 0)->simulation_filter_data().word1 & (1u << 30), 0u);
    Actor* feeling = create({box_shape({1, 1, 1})}, dynamic);
    EXPECT_NE(shape_of(*feeling, 0)->simulation_filter_data().word1 & (1u << 30), 0u);

    Actor* floating = create({box_shape({1, 1, 1})}, dynamic | actor_template_gravity_disabled);
    EXPECT_TRUE(floating->physx_actor->actor_flags() & physx::actor_flag_disable_gravity);
    EXPECT_TRUE(floating->physx_actor->actor_flags() & physx::actor_flag_send_sleep_notifies);
    // The three dynamic actors made above hold places 0 to 2, so this one is appended at 3. The
    // kinematic actor below goes into a list of its own, starts at 0 there and leaves the dynamic
    // list at four.
    EXPECT_EQ(floating->dynamic_index, 3);

    Actor* moved = create({box_shape({1, 1, 1})}, dynamic | actor_template_kinematic);
    EXPECT_TRUE(moved->is_kinematic());
    EXPECT_EQ(moved->kinematic_index, 0);
    EXPECT_EQ(moved->dynamic_index, -1);
    EXPECT_EQ(world->dynamic_actors().size(), 4u);
}

TEST_F(ActorCreationTest, ANewFilterKeepsEachShapesFlagBitsAndCountsStaticChanges) {
    Actor* wall = create({box_shape({1, 1, 1}, shape_template_swept), sphere_shape(1)});
    Actor* ball = create({sphere_shape(1)}, dynamic);
    u32 statics = world->static_change_count();
    // Each 64-bit half of the filter is split over two words. The mask's low part 0x7 goes to
    // word2, and its bit 62 lands as bit 30 of word3.
    world->set_collision_filter(wall, {0x30, 0x4000000000000000ull | 0x7});
    world->set_collision_filter(ball, {0x30, 0x7});
    EXPECT_EQ(world->static_change_count(), statics + 1) << "for the static actor only";
    physx::FilterData data = shape_of(*wall, 0)->simulation_filter_data();
    EXPECT_EQ(data.word0, 0x30u);
    EXPECT_EQ(data.word1, (1u << 30) | (1u << 31)) << "response and swept kept";
    EXPECT_EQ(data.word2, 0x7u);
    EXPECT_EQ(data.word3, 1u << 30) << "the filter's own top bits join them";
    physx::FilterData query = shape_of(*wall, 1)->query_filter_data();
    EXPECT_EQ(query.word0, 0x30u);
    // The response and swept bits belong to the simulation data; the query data takes the plain
    // filter, whose upper half is 0 here.
    EXPECT_EQ(query.word1, 0u);
}

TEST_F(ActorCreationTest, KinematicSwitchesMoveActorsBetweenListsAndPostAWake) {
    Actor* a = create({sphere_shape(1)}, dynamic);
    Actor* b = create({sphere_shape(1)}, dynamic);
    Actor* c = create({sphere_shape(1)}, dynamic);
    Actor* wall = create({sphere_shape(1)});
    // Both calls ask for something that changes nothing: a is already dynamic, and a static actor
    // cannot become kinematic.
    world->set_kinematic(a, false);
    world->set_kinematic(wall, true);
    EXPECT_TRUE(world->events().bytes.empty()) << "no change, no event";
    EXPECT_FALSE(wall->is_kinematic());

    // Removal fills the gap with the last entry: from a, b, c the list becomes c, b, so c's stored
    // index has to change from 2 to 0 along with it. Becoming kinematic posts no event.
    world->set_kinematic(a, true);
    EXPECT_EQ(world->dynamic_actors().size(), 2u);
    EXPECT_EQ(world->dynamic_actors()[0], c) << "the last took the freed place";
    EXPECT_EQ(c->dynamic_index, 0);
    EXPECT_EQ(b->dynamic_index, 1);
    EXPECT_EQ(a->dynamic_index, -1);
    EXPECT_EQ(a->kinematic_index, 0);
    EXPECT_TRUE(world->events().bytes.empty());

    // Called on the actor, yet the world's lists follow: a is appended behind c and b at 2 instead
    // of returning to its old place 0. This direction does post an event.
    a->set_kinematic(false);
    EXPECT_EQ(a->dynamic_index, 2);
    EXPECT_EQ(a->kinematic_index, -1);
    const PodArray<u8>& bytes = world->events().bytes;
    // Exactly one event: a header whose first word is the payload size, then a 16-byte
    // ActorReference.
    ASSERT_EQ(bytes.size(), EventStream::header_bytes + 16);
    u32 header[2];
    std::memcpy(header, bytes.data(), sizeof header);
    EXPECT_EQ(header[0], 16u);
    EXPECT_EQ(header[1], 0x4F266880u);
    ActorReference reference;
    std::memcpy(&reference, bytes.data() + EventStream::header_bytes, 16);
    EXPECT_EQ(reference.actor, a);
    EXPECT_EQ(reference.serial, 0);
    EXPECT_EQ(a->serial, 0) << "the first reference gave it the first serial";
}

TEST_F(ActorCreationTest, ReleasingUnlinksAndHandsTheLayerActorBack) {
    Actor* ball = create({sphere_shape(1)}, dynamic);
    Actor* wall = create({box_shape({1, 1, 1})});
    // The test gives both actors back itself, so they must not stay in the fixture's list.
    made.clear();
    u32 statics = world->static_change_count();
    // release_actor takes the body out of the scene and cuts its link to the actor, but does not
    // free it: the caller now owns the body and has to release it, as the last line does.
    // destroy_actor returns nothing to clean up.
    physx::RigidActor* body = world->release_actor(ball);
    EXPECT_EQ(body->scene(), nullptr);
    EXPECT_EQ(body->user_data, nullptr);
    EXPECT_TRUE(world->dynamic_actors().empty());
    EXPECT_EQ(world->actor_pool().live_count(), 1u);
    EXPECT_EQ(ball->tag, 0u);
    world->destroy_actor(wall);
    EXPECT_EQ(world->released_actor_count(), 2u);
    // Both ways of removal count as released actors, but just the wall changes the static count.
    EXPECT_EQ(world->static_change_count(), statics + 1);
    EXPECT_EQ(world->scene()->nb_actors(), 0u);
    body->release();
}

} // namespace
} // namespace korvalin::test
