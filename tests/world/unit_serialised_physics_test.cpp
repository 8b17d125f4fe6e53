// Units whose resources carry serialised physics, in a world of the real physics layer.
#include "foundation/math/math_values.h"
#include "physics/actor.h"
#include "physics/physics_world_script.h"
#include "physics/physx_world.h"
#include "physics/unit_actor_template.h"
#include "physics/unit_physics_cache.h"
#include "physics/unit_physics_instance.h"
#include "platform/physx/convex_mesh.h"
#include "platform/physx/joint.h"
#include "platform/physx/rigid_actor.h"
#include "script/script_objects.h"
#include "tests/physics/physics_fixture.h"
#include "tests/support/doubles/fake_physics_world.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/log_capture.h"
#include "tests/support/lua_run.h"
#include "tests/support/shader_fixture.h"
#include "tools/data_writer/statements.h"
#include "tools/data_writer/unit_physics_writer.h"
#include "world/unit.h"
#include "world/unit_resource.h"
#include "world/world.h"
#include "world/world_owners.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvalin {
namespace {

using test::id32;

// Only the diagonal is set, so the matrix has neither rotation nor translation: a unit spawned
// with it stands at the origin.
Matrix4x4 scaled(f32 x, f32 y, f32 z) {
    Matrix4x4 m = Matrix4x4::identity();
    m.m[0][0] = x;
    m.m[1][1] = y;
    m.m[2][2] = z;
    return m;
}

// Member order matters here. The kit takes the address of sdk, so sdk is declared before it and,
// as members are destroyed in reverse, outlives the kit's world. The property text comes first
// because units and shapes name its templates.
struct SerialisedPhysics : ::testing::Test {
    // Units of the text, brought in as the application brings them in.
    MeshGeometry* add(const char* name, const std::string& text) {
        kit.add_unit(name, text);
        MeshGeometry* resource = kit.resource(name);
        // An ASSERT can't be used in a function that returns a value, so a failed lookup is
        // recorded here and null goes back to the caller, who has to check it before use.
        EXPECT_NE(resource, nullptr);
        if (resource)
            bring_in_unit_resource(&installed, resource);
        return resource;
    }
    // The cast is unchecked. It holds only while the kit's world runs the PhysxWorld for which the
    // fixture hands over its sdk.
    PhysxWorld& physics() { return *static_cast<PhysxWorld*>(kit.world->services().physics_world); }
    // Built from the array's pointer and length, so take it after the resource has been brought
    // in: that step can empty physics_data.
    static UnitPhysicsData data_of(const MeshGeometry& resource) {
        return {resource.physics_data.data(), resource.physics_data.size()};
    }

    // Both masks of sensor are 0x2, while those of quiet differ, so a check on quiet can tell the
    // two masks apart.
    test::GlobalPhysicsProperties global{"actor_template solid dynamic mass 1\n"
                                         "shape_template sensor trigger mask_a 0x2 mask_b 0x2\n"
                                         "shape_template quiet no_scene_queries mask_a 0x4 "
                                         "mask_b 0x8\n"};
    PhysicsSdk sdk{PhysxSettings{0, 0, 0, 0.0f}};
    PhysicsSdk* installed = &sdk;
    test::WorldKit kit{WorldConfig{}, &sdk};
};

// Two template actors, three data actors (the last not made at spawn) sharing a convex mesh.
const char* cabinet = R"(node root
node lid parent=0 position=0.0,0.0,2.0
actor base template=solid node=root
shape kind=1 params=0.5,0.5,0.5
actor knob template=solid node=lid
shape kind=0 params=0.2
physics_material wood
physics_mesh hull kind=convex box=0.25,0.25,0.25
physics_actor door node=root
physics_shape convex mesh=hull
physics_actor top node=lid
physics_shape box size=0.5,0.5,0.1
physics_actor spare node=root create=0
physics_shape sphere size=0.3
)";

TEST_F(SerialisedPhysics, TemplatesComeFirstAndUnitsOfOneResourceShareItsPartOnce) {
    MeshGeometry* resource = add("units/cabinet", cabinet);
    ASSERT_NE(resource, nullptr);
    UnitPhysicsData data = data_of(*resource);
    // An index into the serialised data counts data actors only. In the unit's list the same actor
    // comes after the template actors, so door is 0 here and 0 + 2 = 2 below.
    EXPECT_EQ(find_actor_index(data, id32("door")), 0);

    Unit* first = kit.spawn("units/cabinet", test::translation(10, 0, 0));
    ASSERT_NE(first, nullptr);
    // Two template actors and three data actors. The one with create=0 is counted too: it keeps
    // its slot.
    ASSERT_EQ(first->actor_list().size(), 5u);
    EXPECT_EQ(first->find_actor(id32("door")), 2);
    EXPECT_EQ(first->find_actor(id32("spare")), 4);
    // The slot stays null rather than being closed up, so the indices of actors behind such a one
    // would not shift. Code that walks the list has to expect null entries.
    EXPECT_EQ(first->actor_list()[4], nullptr);
    for (u32 i = 0; i < 4; ++i)
        ASSERT_NE(first->actor_list()[i], nullptr) << i;
    Actor& top = *first->actor_list()[3];
    EXPECT_EQ(top.name, id32("top"));
    EXPECT_EQ(top.node, 1);
    EXPECT_EQ(owner_unit(top.owner), first);
    // The actor's pose is that of its node in the world: the unit's 10 in x, and the 2 in z that
    // lid has above the root.
    EXPECT_FLOAT_EQ(top.physx_actor->global_pose().p.x, 10.0f);
    EXPECT_FLOAT_EQ(top.physx_actor->global_pose().p.z, 2.0f);
    EXPECT_EQ(top.physx_actor->scene(), physics().scene());
    UnitPhysicsCache& cache = physics().unit_physics_cache();
    // The cache counts units, not actors: three data actors in one unit still make one use.
    EXPECT_EQ(cache.use_count(data), 1u);

    Unit* second = kit.spawn("units/cabinet");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(cache.use_count(data), 2u);
    // List index 2 is door, the data actor with the convex shape.
    const physx::ConvexMesh* hull =
        test::shape_of(*first->actor_list()[2], 0)->geometry().convex_mesh().mesh;
    EXPECT_EQ(test::shape_of(*second->actor_list()[2], 0)->geometry().convex_mesh().mesh, hull);
    EXPECT_EQ(hull->reference_count(), 3u); // the shared part's and one per shape

    kit.world->destroy_unit(first);
    EXPECT_EQ(cache.use_count(data), 1u);
    // One reference went with the first unit's shape. The shared part is still held for the second
    // unit, which leaves 3 - 1 = 2.
    EXPECT_EQ(hull->reference_count(), 2u);
    kit.world->destroy_unit(second);
    // With the last unit gone the shared part has no user left, so hull may dangle from here on
    // and is not read again.
    EXPECT_EQ(cache.use_count(data), 0u);
    EXPECT_EQ(physics().actor_pool().live_count(), 0u);
    EXPECT_EQ(physics().scene()->nb_actors(), 0u);
}

// Mass follows volume when the density is kept. Scaled by 2 on each axis, the crate goes from 2 to
// 2 * 8 = 16; scaled by 2 on x alone, to 2 * 2 = 4.
TEST_F(SerialisedPhysics, ANodeScaleRescalesShapesAndKeepsTheDensity) {
    add("units/crate", "node root\nphysics_actor crate node=root mass=2\n"
                       "physics_shape box size=0.5,0.5,0.5\n");
    struct Case {
        Vector3 scale;
        // The expected half extent is the one along x; the check for y works out its own from the
        // scale.
        f32 half_extent, mass;
    };
    const Case cases[] = {
        {{1, 1, 1}, 0.5f, 2.0f},
        {{1.000005f, 1, 1}, 0.5f, 2.0f}, // rounding, not scale
        {{2, 2, 2}, 1.0f, 16.0f},
        {{2, 1, 1}, 1.0f, 4.0f},
    };
    for (const Case& c : cases) {
        Unit* unit = kit.spawn("units/crate", scaled(c.scale.x, c.scale.y, c.scale.z));
        ASSERT_NE(unit, nullptr);
        Actor& crate = *unit->actor_list()[0];
        const physx::Vec3 e = test::shape_of(crate, 0)->geometry().box().half_extents;
        // Compared exactly on purpose. If 1.000005 were applied as a scale, the extent would be
        // 0.5000025, which this check catches while the mass tolerance of 1e-4 would let 2.00001
        // pass.
        EXPECT_EQ(e.x, c.half_extent) << c.scale.x;
        EXPECT_EQ(e.y, 0.5f * (c.scale.y == 2 ? 2 : 1)) << c.scale.x;
        EXPECT_NEAR(crate.physx_actor->as_rigid_dynamic()->mass(), c.mass, 1e-4f) << c.scale.x;
        // The actor records the scale that was used, so the rounding case has to read exactly 1
        // here, not 1.000005.
        EXPECT_EQ(crate.scale.x, c.half_extent * 2);
        kit.world->destroy_unit(unit);
    }
}

TEST_F(SerialisedPhysics, InitialVelocitiesTurnWithTheUnitAndSkipKinematicActors) {
    add("units/thrown", "node root\n"
                        "physics_actor ball node=root velocity=1,0,0 angular=0,0,2\n"
                        "physics_shape sphere size=0.5\n"
                        "physics_actor lift node=root kind=kinematic velocity=1,0,0\n"
                        "physics_shape sphere size=0.5\n");
    // A quarter turn about z: x goes to y.
    Matrix4x4 turn = Matrix4x4::identity();
    // Vectors are rows in this layout: row 0 is where x ends up, (0, 1, 0), and row 1 is where y
    // ends up, (-1, 0, 0). Swapping the two signs would turn the other way.
    turn.m[0][0] = 0;
    turn.m[0][1] = 1;
    turn.m[1][0] = -1;
    turn.m[1][1] = 0;
    Unit* unit = kit.spawn("units/thrown", turn);
    ASSERT_NE(unit, nullptr);
    // The velocities are applied by this call, so the checks on both actors come after it.
    unit->apply_initial_actor_velocities(true);
    const physx::RigidDynamic* ball = unit->actor_list()[0]->physx_actor->as_rigid_dynamic();
    // The stored velocity (1, 0, 0) is in the unit's space; the turn makes it (0, 1, 0) in the
    // world.
    EXPECT_NEAR(ball->linear_velocity().x, 0.0f, 1e-5f);
    EXPECT_NEAR(ball->linear_velocity().y, 1.0f, 1e-5f);
    // The spin is about the axis of the turn itself, so it comes through unchanged.
    EXPECT_NEAR(ball->angular_velocity().z, 2.0f, 1e-5f);
    const physx::RigidDynamic* lift = unit->actor_list()[1]->physx_actor->as_rigid_dynamic();
    EXPECT_TRUE(lift->is_kinematic());
    // Lift stores the same velocity as ball. Had it been applied, x would read 1 unturned or y
    // would read 1 turned, so both are checked.
    EXPECT_EQ(lift->linear_velocity().x, 0.0f);
    EXPECT_EQ(lift->linear_velocity().y, 0.0f);
    EXPECT_EQ(physics().kinematic_actors().size(), 1u);
}

TEST_F(SerialisedPhysics, AShapeOverrideTakesTheTemplatesFilterButNotItsTrigger) {
    add("units/bell", "node root\nphysics_actor bell node=root\n"
                      "physics_shape sphere size=0.5 override=sensor\n"
                      "physics_shape sphere size=0.5 override=quiet\n"
                      "physics_shape sphere size=0.5\n");
    // The capture has to exist before the spawn, since the message is logged while the shapes are
    // made.
    test::LogCapture log;
    Unit* unit = kit.spawn("units/bell");
    ASSERT_NE(unit, nullptr);
    EXPECT_TRUE(log.contains("specifies the trigger flag. Ignored."));
    physx::Shape* shapes[3] = {};
    // The count is asserted because the checks below index all three entries, in the order in
    // which the text lists the shapes.
    ASSERT_EQ(unit->actor_list()[0]->shapes(shapes, 3), 3u);
    // PhysX does not let a shape be trigger and simulation shape at once. With the trigger flag
    // ignored, the shape stays solid and takes just the filter from sensor.
    EXPECT_FALSE(shapes[0]->flags() & physx::shape_flag_trigger);
    EXPECT_TRUE(shapes[0]->flags() & physx::shape_flag_simulation);
    EXPECT_EQ(shapes[0]->query_filter_data().word0, 0x2u);
    EXPECT_EQ(shapes[0]->simulation_filter_data().word1, 1u << 30); // contact response
    EXPECT_FALSE(shapes[1]->flags() & physx::shape_flag_scene_query);
    // The value 0x8 is the second mask of quiet; its first is 0x4, so a mix-up of the two would
    // show.
    EXPECT_EQ(shapes[1]->query_filter_data().word2, 0x8u);
    // Without an override the serialised filter stays.
    EXPECT_TRUE(shapes[2]->flags() & physx::shape_flag_scene_query);
    EXPECT_EQ(shapes[2]->query_filter_data().word0, 0xffffffffu);
}

// The unit stands at z = 10 and the reference matrix adds 1, which moves the world side of hook
// and hang but not the actors. Each joint to the world therefore starts 1 apart from its anchor on
// the actor.
TEST_F(SerialisedPhysics, JointsToTheWorldAreReanchoredWhereTheUnitIsAndHoldTheirActors) {
    add("units/chain", "node root\nnode low parent=0 position=0.0,0.0,-1.0\n"
                       "physics_reference 0,0,1\n"
                       "physics_actor upper node=root\nphysics_shape box size=0.1,0.1,0.1\n"
                       "physics_actor lower node=low\nphysics_shape box size=0.1,0.1,0.1\n"
                       "physics_joint hook actors=upper anchor=0,0,0.5\n"
                       "physics_joint link actors=upper,lower anchor=0,0,-0.5\n"
                       "physics_joint hang actors=,lower anchor=0,0,-1.5\n");
    Unit* unit = kit.spawn("units/chain", test::translation(5, 0, 10));
    ASSERT_NE(unit, nullptr);
    const UnitPhysicsInstance* instance = unit->physics_data_instance();
    ASSERT_NE(instance, nullptr);
    // The stored frame, then the reference matrix, then the unit's root: the world side is slot 1
    // when the joint has a first actor, else slot 0.
    physx::Joint* hook = unit_physics_joint_object(instance, 0);
    physx::Joint* link = unit_physics_joint_object(instance, 1);
    physx::Joint* hang = unit_physics_joint_object(instance, 2);
    ASSERT_TRUE(hook && link && hang);
    // An index past the last joint gives null.
    EXPECT_EQ(unit_physics_joint_object(instance, 3), nullptr);
    EXPECT_FLOAT_EQ(hook->local_pose(1).p.x, 5.0f);
    // 0.5 from the anchor, 1 from the reference and 10 from the unit make 11.5.
    EXPECT_FLOAT_EQ(hook->local_pose(1).p.z, 11.5f);
    // Hang has no first actor, so its world side is slot 0: -1.5 + 1 + 10 = 9.5.
    EXPECT_FLOAT_EQ(hang->local_pose(0).p.z, 9.5f);
    // A joint between two actors keeps its frames in the actors.
    EXPECT_FLOAT_EQ(link->local_pose(0).p.z, -0.5f);
    // Lower sits at -1 below the root, so the anchor at -0.5 is -0.5 - (-1) = 0.5 in its own
    // frame. Neither the reference nor the unit's place enters.
    EXPECT_FLOAT_EQ(link->local_pose(1).p.z, 0.5f);

    // Pulled apart by the reference offset, the chain is held by its joints, not dropped.
    for (int i = 0; i < 120; ++i)
        kit.world->services().physics_world->update(1.0f / 60.0f);
    // Lower starts at z = 9. Falling freely for the 2 seconds of the loop at 9.8 m/s² it would
    // drop about 19.6, far below this limit.
    EXPECT_GT(unit->actor_list()[1]->physx_actor->global_pose().p.z, 8.0f);

    // Scripts break the joints between named data actors of two units (here one unit twice, the
    // names in either order); a name the unit lacks breaks nothing. Between a data actor and the
    // world only the world operation does.
    LuaEnvironment lua{default_allocator(), nullptr, LuaEnvironmentSettings{}};
    // The check accepts every pointer, so the script may use the world pushed below without any
    // further bookkeeping.
    register_script_object_kind(
        lua, "PhysicsWorld", [](const void*, const void*) { return true; }, nullptr);
    register_physics_world_script_api(lua);
    push_script_object(lua.state(), "PhysicsWorld", &physics());
    lua_setglobal(lua.state(), "world");
    // The unit goes to the script as its handle, not its address: doubled plus one, so handle 4
    // becomes 9. The low bit is then set, which the address of an aligned object never has.
    lua_pushlightuserdata(lua.state(),
                          reinterpret_cast<void*>(uintptr_t(unit->reference_handle()) * 2 + 1));
    lua_setglobal(lua.state(), "chain");
    // The second call names the actors in the reverse of the joint's own order, upper then lower,
    // and still has to find link.
    EXPECT_EQ(test::run_lua(lua,
                            "PhysicsWorld.break_joints(world, chain, 'upper', chain, 'x')\n"
                            "PhysicsWorld.break_joints(world, chain, 'lower', chain, 'upper')"),
              "");
    // Actor 0 of the data is upper, and the null instance stands for the world, so this picks
    // hook. Hang also ties to the world but through lower, and has to survive.
    physics().break_unit_joints(unit->physics_data_instance(), 0, nullptr, 0);
    // A step runs before the flags are read, so a break that shows only after simulation is seen
    // as well.
    kit.world->services().physics_world->update(1.0f / 60.0f);
    EXPECT_TRUE(hook->is_broken());
    EXPECT_TRUE(link->is_broken());
    EXPECT_FALSE(hang->is_broken());

    // The unit goes while two of its joints are broken and one still holds; both its actors have
    // to leave the scene all the same.
    kit.world->destroy_unit(unit);
    EXPECT_EQ(physics().scene()->nb_actors(), 0u);
}

TEST_F(SerialisedPhysics, DamagedDataIsDroppedAtBringInAndUnitsKeepTheirTemplates) {
    std::string block = data_writer::unit_physics_data("physics_actor door\n"
                                                       "physics_shape sphere size=0.5\n");
    // The block describes one actor, so a count of 9 claims more than it holds. The offset is
    // taken from the end and fits this text only: another actor, shape or block layout would move
    // the count, and a different byte would be damaged.
    block[block.size() - 36] = 9; // the actor count
    test::LogCapture log;
    // The block goes in as raw hex, so the damaged bytes reach the resource as they are instead of
    // being written afresh from actor lines.
    MeshGeometry* resource = add("units/broken", "node root\nactor base template=solid node=root\n"
                                                 "shape kind=0 params=0.5\nphysics_data " +
                                                     data_writer::to_hex(block) + "\n");
    ASSERT_NE(resource, nullptr);
    EXPECT_TRUE(log.contains("Resource damaged: "));
    EXPECT_TRUE(log.contains(".unit (physics data)"));
    // The data is dropped whole, not cut down to the part that still reads well, so later spawns
    // find nothing to instantiate.
    EXPECT_TRUE(resource->physics_data.empty());
    Unit* unit = kit.spawn("units/broken");
    ASSERT_NE(unit, nullptr);
    // Just base, the template actor, is left; door came from the dropped block.
    EXPECT_EQ(unit->actor_list().size(), 1u);
    EXPECT_EQ(unit->physics_data_instance(), nullptr);
}

// This test reads descriptions and flags from the resource alone. It spawns no unit, so its kit is
// made without an sdk.
TEST(UnitActorTemplate, TheDescriptionTakesItsValuesFromThePropertiesAndItsOwnMass) {
    test::GlobalPhysicsProperties global{
        "material rubber 0.9 1.0 0.8 1100\n"
        "shape_template sensor trigger no_scene_queries mask_a 0x2 mask_b 0x4\n"
        "shape_template soft no_contact_response no_simulation\n"
        "actor_template crate dynamic mass 3\n"};
    test::WorldKit kit;
    kit.add_unit("units/t", "node root\n"
                            "actor light template=crate\nshape kind=0 params=0.5 material=rubber\n"
                            "actor heavy template=crate mass=5\n"
                            "shape kind=1 params=1.0,2.0,3.0 template=sensor\n"
                            "shape kind=0 params=0.5 template=soft\n"
                            "shape kind=0 params=0.5\n");
    MeshGeometry* resource = kit.resource("units/t");
    ASSERT_NE(resource, nullptr);
    const UnitActorTemplate& light = *resource->actor_templates[0];
    const UnitActorTemplate& heavy = *resource->actor_templates[1];
    // Sized for heavy, which has the most shapes. The array and the description serve both actors,
    // so the second call has to overwrite what the first one left.
    ActorShapeDescription shapes[3];
    ActorCreationDescription description{};
    unit_actor_description(light, shapes, description);
    EXPECT_EQ(description.body.mass, 3.0f); // mass 0 keeps the template's
    EXPECT_EQ(shapes[0].material.restitution, 0.8f);
    EXPECT_TRUE(unit_actor_is_dynamic(light));
    unit_actor_description(heavy, shapes, description);
    // The actor's own mass of 5 wins over the 3 of its template.
    EXPECT_EQ(description.body.mass, 5.0f);
    EXPECT_EQ(description.shape_count, 3u);
    EXPECT_EQ(shapes[0].geometry.half_extents.z, 3.0f);
    // The filter comes from the shape's template, sensor, whose masks differ (0x2 and 0x4).
    EXPECT_EQ(shapes[0].filter.mask_b, 0x4u);

    UnitShapeFlags flags(heavy);
    struct Case {
        bool trigger, collides, queryable, response;
    };
    // Collides is false for two different reasons: sensor is a trigger, soft says no_simulation. A
    // flag the template doesn't name keeps its default, so sensor still has contact response and
    // soft can still be queried.
    const Case cases[] = {
        {true, false, false, true},  // sensor
        {false, false, true, false}, // soft
        {false, true, true, true},   // no template: the defaults
    };
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(flags.is_trigger(i), cases[i].trigger) << i;
        EXPECT_EQ(flags.collides(i), cases[i].collides) << i;
        EXPECT_EQ(flags.is_queryable(i), cases[i].queryable) << i;
        EXPECT_EQ(flags.has_contact_response(i), cases[i].response) << i;
    }
}

} // namespace
} // namespace korvalin
