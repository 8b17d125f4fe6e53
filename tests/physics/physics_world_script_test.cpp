/*
 * Runs the PhysicsWorld Lua functions from short scripts and checks the outcome in C++, on the
 * actors, joints, scene and debug lines of a real world. The fixture publishes that world as a Lua
 * global; further objects go in through set() and spawned actors come back through global_actor().
 * run_lua() returns an empty string for a script that ran through and the error text otherwise, so
 * the same call serves the error cases. The final test uses no world: it registers the whole
 * physics API and looks, from inside a registrar hook, at which tables exist by then.
 */
#include "physics/physics_world_script.h"

#include "foundation/math/math_values.h"
#include "physics/actor_script.h"
#include "physics/joint.h"
#include "physics/physics_properties.h"
#include "physics/physics_script_api.h"
#include "physics/wind.h"
#include "platform/physx/material.h"
#include "platform/physx/rigid_actor.h"
#include "platform/physx/shape.h"
#include "script/math/math_tables.h"
#include "script/script_handle.h"
#include "script/script_objects.h"
#include "script/script_type_tag.h"
#include "tests/physics/physics_fixture.h"
#include "tests/support/doubles/global_physics_properties.h"
#include "tests/support/lua_run.h"

#include <string>

namespace korvalin::test {
namespace {

// SetUp registers the fixture's world as the context, so comparing the two pointers accepts that
// world alone and never dereferences what a script passes.
bool is_the_world(const void* object, const void* context) {
    return object == context;
}

// A world as the Lua global `world`, the math and PhysicsWorld tables, and physics properties
// with a dynamic actor template, a shape template of its own filter and a bouncy material.
class PhysicsWorldScriptTest : public ActorWorldTest {
protected:
    // The math tables are part of the setup because the scripts build their arguments with Vector3
    // and Matrix4x4.
    void SetUp() override {
        ActorWorldTest::SetUp();
        register_math_tables(lua);
        register_script_object_kind(lua, "PhysicsWorld", is_the_world, world);
        register_physics_world_script_api(lua);
        push_script_object(lua.state(), "PhysicsWorld", world);
        lua_setglobal(lua.state(), "world");
    }
    // Gives scripts a name for an object made in C++. It takes any pointer, which is how the wind
    // test passes a plain array as a field.
    void set(const char* name, void* pointer) {
        push_script_pointer(lua.state(), pointer);
        lua_setglobal(lua.state(), name);
    }
    // Resolves a global through its script handle, checked against the actor tag. The pointer is
    // read before the pop, which then leaves the Lua stack balanced. Callers assert that the
    // result is not null before they use it.
    Actor* global_actor(const char* name) {
        lua_getglobal(lua.state(), name);
        void* actor = script_handle_record(lua.state(), -1, actor_tag);
        lua_pop(lua.state(), 1);
        return static_cast<Actor*>(actor);
    }

    // The tests look for these numbers again: mass 10 from crate, mask 5 from marked and
    // restitution 0.9 from the third number of bouncy.
    GlobalPhysicsProperties properties{"material bouncy 0.5 0.5 0.9 500\n"
                                       "shape_template marked mask_a 5 mask_b 6\n"
                                       "actor_template crate dynamic mass 10\n"
                                       "collision_filter others mask_a 2 mask_b 2\n"};
    LuaEnvironment lua{default_allocator(), nullptr, LuaEnvironmentSettings{}};
};

// A box spawned with two names falls back to the defaults as a whole, although both names exist;
// only the sphere, which gives actor, shape and material, takes them. The plane gives three names
// that match nothing.
TEST_F(PhysicsWorldScriptTest, SpawnedBodiesTakeTheNamesOnlyWhenAllThreeAreGiven) {
    ASSERT_EQ(run_lua(lua, "plain = PhysicsWorld.spawn_box(world, Vector3(0, 0, 1),\n"
                           "    Vector3(1, 2, 3), 'crate', 'marked')\n"
                           "named = PhysicsWorld.spawn_sphere(world, Vector3(5, 0, 1), 0.5,\n"
                           "    'crate', 'marked', 'bouncy')\n"
                           "missing = PhysicsWorld.spawn_plane(world, Vector3(0, 0, -1),\n"
                           "    Vector3(0, 0, 1), 'no', 'such', 'names')\n"),
              "");
    Actor* plain = global_actor("plain");
    Actor* named = global_actor("named");
    Actor* missing = global_actor("missing");
    ASSERT_TRUE(plain && named && missing);
    // Five arguments: the defaults, a static body.
    EXPECT_FALSE(plain->physx_actor->is_rigid_dynamic());
    // Without a script-given name, a spawned body is named by the hash of its shape's word.
    EXPECT_EQ(plain->name, IdHash32("box").id);
    EXPECT_EQ(math::row(plain->pose(), 3).z, 1.0f);
    // The Vector3 holds half extents, so y stays 2 and is not halved. The tolerance leaves room
    // for the small skin that actor creation adds.
    EXPECT_NEAR(shape_of(*plain, 0)->geometry().box().half_extents.y, 2.0f, 0.05f);
    EXPECT_EQ(shape_of(*plain, 0)->query_filter_data().word0, 0u);
    // Six: the templates and the material.
    ASSERT_TRUE(named->physx_actor->is_rigid_dynamic());
    EXPECT_EQ(named->physx_actor->as_rigid_dynamic()->mass(), 10.0f);
    EXPECT_EQ(named->name, IdHash32("sphere").id);
    // word0 carries mask_a of the shape template, here 5; the default box above has 0 there.
    EXPECT_EQ(shape_of(*named, 0)->query_filter_data().word0, 5u);
    EXPECT_FLOAT_EQ(shape_of(*named, 0)->material(0)->restitution(), 0.9f);
    // Names the properties lack give the defaults.
    EXPECT_FALSE(missing->physx_actor->is_rigid_dynamic());
    EXPECT_EQ(missing->name, IdHash32("plane").id);

    // Destroying one keeps the others, in their order.
    EXPECT_EQ(run_lua(lua, "PhysicsWorld.destroy(world, plain)"), "");
    // The first of three was destroyed, so an erase that moved the last entry into the gap would
    // put the plane before the sphere.
    ASSERT_EQ(world->spawned_actors().size(), 2u);
    EXPECT_EQ(world->spawned_actors()[0], named);
    EXPECT_EQ(world->spawned_actors()[1], missing);
}

// The optional flag of set_kinematic is tried omitted, false and nil in turn, with the body's
// state flipped between calls so that each call has something to change.
TEST_F(PhysicsWorldScriptTest, KinematicSwitchesAndWorldSettings) {
    set("body", create({sphere_shape(0.5f)}, actor_template_dynamic, translation(0, 0, 5)));
    EXPECT_EQ(run_lua(lua, "PhysicsWorld.set_kinematic(world, body)"), "");
    EXPECT_TRUE(made[0]->is_kinematic());
    EXPECT_EQ(run_lua(lua, "PhysicsWorld.set_kinematic(world, body, false)"), "");
    EXPECT_FALSE(made[0]->is_kinematic());
    EXPECT_EQ(run_lua(lua, "PhysicsWorld.set_kinematic(world, body, nil)"), "");
    EXPECT_TRUE(made[0]->is_kinematic()); // only false clears
    EXPECT_EQ(run_lua(lua, "PhysicsWorld.clear_kinematic(world, body)"), "");
    EXPECT_FALSE(made[0]->is_kinematic());

    EXPECT_EQ(run_lua(lua, "PhysicsWorld.set_gravity(world, Vector3(0, 0, -3))\n"
                           "PhysicsWorld.set_debug_draw(world, true)\n"
                           "PhysicsWorld.set_observer(world, Matrix4x4.identity())\n"),
              "");
    EXPECT_EQ(world->scene()->gravity().z, -3.0f);
    // The lines are only gathered here, after the script has switched drawing on and placed the
    // observer.
    world->collect_debug_drawing();
    // The sphere, in rings of 40 segments and 4 parts: 3 x 40 + 6 x (39 + 35 + 26) lines.
    EXPECT_EQ(world->debug_lines()->lines.size(), 720u);
}

// Sleeping bodies at x = 0 and x = 9 face a box with corners at -2 and 2, so only the first lies
// in it. The static box at the origin lies in the region too and must be passed over.
TEST_F(PhysicsWorldScriptTest, WakeActorsWakesOnlyDynamicsInTheBox) {
    Actor* inside = create({sphere_shape(0.5f)}, actor_template_dynamic, translation(0, 0, 1));
    Actor* outside = create({sphere_shape(0.5f)}, actor_template_dynamic, translation(9, 0, 1));
    create({box_shape({1, 1, 1})}, 0, translation(0, 0, 0));
    // Both bodies must really be asleep first, or the checks for waking below would show nothing.
    for (Actor* a : {inside, outside}) {
        a->physx_actor->as_rigid_dynamic()->put_to_sleep();
        ASSERT_TRUE(a->physx_actor->as_rigid_dynamic()->is_sleeping());
    }
    EXPECT_EQ(run_lua(lua, "PhysicsWorld.wake_actors(world, 'others', Vector3(-2, -2, -2),\n"
                           "    Vector3(2, 2, 2))"),
              "");
    EXPECT_TRUE(inside->physx_actor->as_rigid_dynamic()->is_sleeping())
        << "the filter meets none of its shapes";
    // A filter name the properties lack does not stop the call: it wakes the body that the known
    // filter left asleep.
    EXPECT_EQ(run_lua(lua, "PhysicsWorld.wake_actors(world, 'unknown', Vector3(-2, -2, -2),\n"
                           "    Vector3(2, 2, 2))"),
              "");
    EXPECT_FALSE(inside->physx_actor->as_rigid_dynamic()->is_sleeping());
    EXPECT_TRUE(outside->physx_actor->as_rigid_dynamic()->is_sleeping());
}

TEST_F(PhysicsWorldScriptTest, BreakJointsBetweenTwoActorsOrOneAndTheWorld) {
    set("a", create({sphere_shape(0.2f)}, actor_template_dynamic, translation(0, 0, 5)));
    set("b", create({sphere_shape(0.2f)}, actor_template_dynamic, translation(0, 0, 4)));
    JointDescription description;
    description.frames[5] = {0, 0, 1};
    // The joint is made with b first and a second, while the script names a before b, so the match
    // must not depend on their order.
    JointRecord* link = world->create_joint(description, made[1], made[0]);
    // A null second actor ties the body to the world. Breaking the joints between a and b must
    // leave this one whole.
    JointRecord* anchor = world->create_joint(description, made[0], nullptr);
    EXPECT_EQ(run_lua(lua, "PhysicsWorld.break_joints(world, a, b)"), "");
    // The joints are read after a step, once the simulation has had the chance to act on the
    // request.
    step(*world);
    EXPECT_TRUE(link->is_broken());
    EXPECT_FALSE(anchor->is_broken());
    EXPECT_EQ(run_lua(lua, "PhysicsWorld.break_joints(world, a)"), "");
    step(*world);
    EXPECT_TRUE(anchor->is_broken());
    // The test made these records through the world and hands them back itself, broken or not.
    world->destroy_joint(link);
    world->destroy_joint(anchor);
}

Vector3 wind_blows{5, 0, 0};
// Each result takes four floats, of which three are written: point 2 fills results 8, 9 and 10 and
// leaves 11 alone.
void uniform_wind(VectorField*, const f32*, const f32*, u32 n, const f32*, f32* results) {
    for (u32 i = 0; i < n; ++i) {
        results[4 * i] = wind_blows.x;
        results[4 * i + 1] = wind_blows.y;
        results[4 * i + 2] = wind_blows.z;
    }
}

TEST_F(PhysicsWorldScriptTest, ApplyWindPushesAwakeBodiesWithTheFieldGiven) {
    Actor* kite =
        create({box_shape({1, 1, 1})}, actor_template_dynamic | actor_template_gravity_disabled,
               translation(0, 0, 5));
    // The evaluator is global state, so it is set back to null below, before the check, and no
    // later test meets it.
    set_wind_field_evaluator(uniform_wind);
    // A stand-in record: its tag, then its handle field.
    alignas(16) u32 field[4] = {script_type_tag::vector_field, no_script_handle};
    set("field", field);
    EXPECT_EQ(run_lua(lua, "PhysicsWorld.apply_wind(world, field, 'unknown')"), "");
    // The field is a local array, so its handle is retired before the array goes out of scope
    // while the Lua global still names it.
    retire_script_handle(field[1]);
    // The push shows up in the velocity after an update. Gravity is off and the wind blows along
    // x, so a positive x speed comes from the wind.
    world->update(1.0f / 60.0f);
    set_wind_field_evaluator(nullptr);
    EXPECT_GT(kite->physx_actor->as_rigid_dynamic()->linear_velocity().x, 0.0f);
}

TEST_F(PhysicsWorldScriptTest, ArgumentsOfTheWrongKindRaiseErrorsNamingTheFunction) {
    Actor* unit_owned = create({sphere_shape(0.5f)});
    unit_owned->owner = 1; // only read as "has an owner"
    set("owned", unit_owned);
    set("body", create({sphere_shape(0.5f)}, actor_template_dynamic));
    // A call that must fail, and the part of its error that names the function and the argument.
    struct Case {
        const char* call;
        const char* message;
    };
    const Case cases[] = {
        {"PhysicsWorld.set_gravity(nil, Vector3(0, 0, 0))",
         "PhysicsWorld.set_gravity: argument 1 must be a PhysicsWorld"},
        {"PhysicsWorld.set_kinematic(world, Vector3(0, 0, 0))",
         "PhysicsWorld.set_kinematic: argument 2 must be a live actor of this world"},
        {"PhysicsWorld.destroy(world, owned)",
         "PhysicsWorld.destroy: argument 2 must be an actor spawned by PhysicsWorld"},
        {"PhysicsWorld.apply_wind(world, body, 'x')",
         "PhysicsWorld.apply_wind: argument 2 must be a vector field"},
        {"PhysicsWorld.wake_actors(world, 3, Vector3(0, 0, 0), Vector3(1, 1, 1))",
         "PhysicsWorld.wake_actors: argument 2 must be a collision filter name"},
        {"PhysicsWorld.break_joints(world, body, 'x', body, 'y')",
         "PhysicsWorld.break_joints: argument 2 must be a live unit"},
        {"PhysicsWorld.spawn_box(world, Vector3(0, 0, 0), Vector3(1, 1, 1), 'a', 'b', 7)",
         "PhysicsWorld.spawn_box: argument 6 must be a material name"},
    };
    // On a mismatch the call runs a second time to print its error beside the expected one.
    for (const Case& c : cases)
        EXPECT_NE(run_lua(lua, c.call).find(c.message), std::string::npos)
            << c.call << ": " << run_lua(lua, c.call);
    // The borrowed owner value is taken back before the fixture tears the actor down.
    unit_owned->owner = 0;
    // The refused spawn_box must not leave a body behind.
    EXPECT_TRUE(world->spawned_actors().empty());
}

// Kept outside the test because the registrar hook is a plain function that receives only the
// environment.
bool vector_field_registered_in_order = false;
// Runs in the middle of registration: the PhysicsWorld, Raycast, Actor and Mover tables must
// already exist and Vehicle must not. It then adds the VectorField table itself, which the test's
// last assertion looks for.
void check_vector_field_order(LuaEnvironment& environment) {
    vector_field_registered_in_order =
        run_lua(environment, "assert(PhysicsWorld.spawn_box and Raycast and Actor.mass and\n"
                             "    Mover and not Vehicle)") == "";
    environment.register_table("VectorField");
}

TEST(PhysicsScriptApi, RegistersEveryTableInOrder) {
    LuaEnvironment lua{default_allocator(), nullptr, LuaEnvironmentSettings{}};
    // The hook must be in place before registration starts, and it is removed afterwards because
    // it is shared by the whole process.
    install_vector_field_script_registrar(check_vector_field_order);
    register_physics_script_api(lua, default_allocator());
    install_vector_field_script_registrar(nullptr);
    EXPECT_TRUE(vector_field_registered_in_order);
    EXPECT_EQ(run_lua(lua, "assert(Vehicle and VectorField and PhysicsWorld.break_joints)"), "");
}

} // namespace
} // namespace korvalin::test
