/*
 * Runs Lua snippets against the Actor table and checks its functions on dynamic, kinematic and
 * static actors. SetUp registers the script tables and publishes four actors as globals; each test
 * then hands a script to run_lua, which gives back an empty string when the script ends without an
 * error and the error text otherwise. Conditions are mostly asserted inside the script, so a
 * failing assert shows up as a non-empty result. Some tests also read the C++ actor afterwards, to
 * see that the script reached the same object.
 */
#include "foundation/math/math_values.h"
#include "foundation/math/node_poses.h"
#include "physics/actor_script.h"
#include "physics/physics_owner_sink.h"
#include "platform/physx/rigid_actor.h"
#include "platform/physx/shape.h"
#include "script/math/math_tables.h"
#include "script/script_handle.h"
#include "script/utility/utility_tables.h"
#include "tests/physics/physics_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/lua_run.h"

#include <cstring>

namespace korvalin::test {
namespace {

// A dynamic ball `body`, a kinematic one `moved`, a static slab `slab` and a static capsule `cap`
// as Lua globals, with the math and Actor tables.
class ActorScriptTest : public ActorWorldTest {
protected:
    // The base SetUp comes first because create needs its world. Registration comes before any
    // actor is pushed to Lua.
    void SetUp() override {
        ActorWorldTest::SetUp();
        register_math_tables(lua);
        register_actor_script_api(lua);
        body = create({sphere_shape(0.5f)}, actor_template_dynamic, translation(0, 0, 5));
        moved = create({sphere_shape(0.5f)}, actor_template_dynamic | actor_template_kinematic,
                       translation(3, 0, 5));
        slab = create({box_shape({4, 4, 0.5f})}, 0, translation(0, 0, -0.5f));
        ActorShapeDescription capsule = shape_description(shape_kind_capsule);
        capsule.geometry.capsule = {0.5f, 2.0f};
        cap = create({capsule}, 0, translation(10, 0, 0));
        // Only the first entry spells out its type; the braced ones after it take the same pair
        // type. Each record is pushed on the Lua stack and lua_setglobal pops it again, so the
        // stack is level after every round.
        for (auto [name, actor] :
             {std::pair{"body", body}, {"moved", moved}, {"slab", slab}, {"cap", cap}}) {
            push_script_record(lua.state(), actor);
            lua_setglobal(lua.state(), name);
        }
    }

    LuaEnvironment lua{default_allocator(), nullptr, LuaEnvironmentSettings{}};
    Actor* body = nullptr;
    Actor* moved = nullptr;
    Actor* slab = nullptr;
    Actor* cap = nullptr;
};

TEST_F(ActorScriptTest, ImpulsesMoveOnlyFreeBodiesAndVelocitiesSetAnyDynamicBody) {
    // The kinematic ball ignores the impulse but takes a set velocity. For the point velocity, (1,
    // 0, 5) lies one unit along x from the ball's centre at (0, 0, 5), so a spin of 2 about z
    // gives (0, 0, 2) x (1, 0, 0) = (0, 2, 0). The impulse went along z and adds nothing to the y
    // that is checked.
    EXPECT_EQ(run_lua(lua, "Actor.add_impulse(moved, Vector3(0, 0, 10))\n"
                           "assert(Vector3.length(Actor.velocity(moved)) == 0)\n"
                           "Actor.set_velocity(moved, Vector3(1, 2, 3))\n"
                           "assert(Vector3.x(Actor.velocity(moved)) == 1)\n"
                           "Actor.add_impulse(body, Vector3(0, 0, 10))\n"
                           "assert(Vector3.z(Actor.velocity(body)) > 0)\n"
                           "assert(Actor.is_physical(body) and not Actor.is_physical(moved))\n"
                           "Actor.set_angular_velocity(body, Vector3(0, 0, 2))\n"
                           "local v = Actor.point_velocity(body, Vector3(1, 0, 5))\n"
                           "assert(math.abs(Vector3.y(v) - 2) < 1e-4)\n"),
              "");
}

// A static actor has no body: what needs one returns nothing and changes nothing.
TEST_F(ActorScriptTest, DynamicOnlyFunctionsOnAStaticActorDoNothing) {
    // select('#', ...) counts the returned values, which tells returning nothing from returning
    // nil; a plain comparison with nil would accept both. The setters are called for their lack of
    // effect and must not raise an error either.
    EXPECT_EQ(run_lua(lua,
                      "for _, f in ipairs({'mass', 'linear_damping', 'angular_damping',\n"
                      "    'velocity', 'angular_velocity', 'is_sleeping'}) do\n"
                      "  assert(select('#', Actor[f](slab)) == 0, f)\n"
                      "end\n"
                      "assert(select('#', Actor.point_velocity(slab, Vector3(0, 0, 0))) == 0)\n"
                      "Actor.set_velocity(slab, Vector3(1, 0, 0))\n"
                      "Actor.set_linear_damping(slab, 3)\n"
                      "Actor.wake_up(slab)\n"
                      "Actor.put_to_sleep(slab)\n"
                      "Actor.add_impulse(slab, Vector3(1, 0, 0))\n"
                      "assert(Actor.is_static(slab) and not Actor.is_kinematic(slab))\n"),
              "");
    EXPECT_EQ(math::row(slab->pose(), 3).z, -0.5f);
}

TEST_F(ActorScriptTest, TeleportPositionKeepsTheScaleAndTeleportRotationResetsIt) {
    // The scale sits in the lengths of the matrix rows, so the script measures the x row: it must
    // still be 2 long after the new position and 1 long after the new rotation.
    Matrix4x4 scaled = translation(0, 0, 5);
    for (int r = 0; r < 3; ++r)
        scaled.m[r][r] = 2.0f;
    body->teleport(scaled);
    // A quarter turn about z carries the x axis onto y, hence the y component of 1. The rotation
    // leaves the position at (1, 2, 3). The quaternions are compared by the absolute value of
    // their dot product, because q and -q are the same rotation.
    EXPECT_EQ(run_lua(lua, "Actor.teleport_position(body, Vector3(1, 2, 3))\n"
                           "local p = Actor.pose(body)\n"
                           "assert(math.abs(Vector3.length(Matrix4x4.x(p)) - 2) < 1e-5)\n"
                           "assert(Vector3.y(Actor.position(body)) == 2)\n"
                           "local q = Quaternion.axis_angle(Vector3(0, 0, 1), math.pi / 2)\n"
                           "Actor.teleport_rotation(body, q)\n"
                           "p = Actor.pose(body)\n"
                           "assert(math.abs(Vector3.length(Matrix4x4.x(p)) - 1) < 1e-5)\n"
                           "assert(math.abs(Vector3.y(Matrix4x4.x(p)) - 1) < 1e-5)\n"
                           "assert(Vector3.z(Actor.position(body)) == 3)\n"
                           "local r = Actor.rotation(body)\n"
                           "assert(math.abs(math.abs(Quaternion.dot(r, q)) - 1) < 1e-5)\n"),
              "");
    EXPECT_EQ(body->scale.x, 1.0f);
}

TEST_F(ActorScriptTest, CollisionAndGravitySwitchesReadBackOnStaticAndDynamicActors) {
    // Disabling collision takes the actor out of scene queries too, and enabling brings both back.
    // The gravity loop includes the slab because the switch is a flag that reads back on a static
    // actor as well, though there is no body for gravity to move.
    EXPECT_EQ(run_lua(lua,
                      "Actor.disable_collision(body)\n"
                      "assert(not Actor.is_scene_query_enabled(body))\n"
                      "assert(Actor.collision_disabled(body))\n"
                      "Actor.enable_collision(body)\n"
                      "assert(Actor.is_scene_query_enabled(body))\n"
                      "assert(Actor.is_collision_enabled(body))\n"
                      "for _, a in ipairs({slab, body}) do\n"
                      "  assert(Actor.is_gravity_enabled(a))\n"
                      "  Actor.disable_gravity(a)\n"
                      "  assert(Actor.gravity_disabled(a) and not Actor.is_gravity_enabled(a))\n"
                      "  Actor.set_gravity_enabled(a, true)\n"
                      "  assert(not Actor.gravity_disabled(a))\n"
                      "end\n"),
              "");
}

TEST_F(ActorScriptTest, ShapesDescribeEachShapeByItsType) {
    // Each entry carries the fields of its own kind, so a capsule has no half_extents. The pose is
    // in world space: the shape sits at the actor's origin, and x reads 10 from the actor. The
    // slab's half extent is above 4 because the skin is added to it.
    EXPECT_EQ(run_lua(lua, "local s = Actor.shapes(cap)\n"
                           "assert(#s == 1 and s[1].type == Actor.CAPSULE and s[1].type == 2)\n"
                           "assert(s[1].radius > 0 and s[1].half_height > 0)\n"
                           "assert(s[1].half_extents == nil)\n"
                           "assert(Vector3.x(Matrix4x4.translation(s[1].pose)) == 10)\n"
                           "s = Actor.shapes(slab)\n"
                           "assert(s[1].type == Actor.BOX and Vector3.x(s[1].half_extents) > 4)\n"
                           "assert(Actor.shapes(body)[1].type == Actor.SPHERE)\n"
                           "assert(Actor.PLANE == 1 and Actor.CONVEXMESH == 4 and\n"
                           "       Actor.TRIANGLEMESH == 5 and Actor.HEIGHTFIELD == 6)\n"),
              "");
    // An actor without shapes returns no value at all, not an empty table, so a script has to
    // check the result before it indexes or counts it.
    Actor* bare = create({}, actor_template_dynamic);
    push_script_record(lua.state(), bare);
    lua_setglobal(lua.state(), "bare");
    EXPECT_EQ(run_lua(lua, "assert(select('#', Actor.shapes(bare)) == 0)"), "");
}

TEST_F(ActorScriptTest, SleepWakeKinematicAndAnUnknownFilterName) {
    // The whole filter data is kept for a bytewise comparison at the end: a filter name that is
    // not known must leave every word as it was, and raise no error. A kinematic actor still
    // counts as dynamic, and an actor without an owner has no unit but does have a node number.
    physx::FilterData before = shape_of(*body, 0)->simulation_filter_data();
    EXPECT_EQ(run_lua(lua,
                      "Actor.put_to_sleep(body)\n"
                      "assert(Actor.is_sleeping(body))\n"
                      "Actor.wake_up(body)\n"
                      "assert(not Actor.is_sleeping(body))\n"
                      "Actor.set_kinematic(body, true)\n"
                      "assert(Actor.is_kinematic(body) and Actor.is_dynamic(body))\n"
                      "Actor.set_collision_filter(body, 'no such filter')\n"
                      "assert(Actor.unit(body) == nil and type(Actor.node(body)) == 'number')\n"),
              "");
    physx::FilterData after = shape_of(*body, 0)->simulation_filter_data();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

// Every owner word names unit 7.
struct OneUnitOwners final : PhysicsOwnerSink {
    u32 owner_unit(u64) const override { return 7; }
    u64 owner_resource_name(u64) const override { return 0; }
    UnitActorLookup find_unit_actor(u32, u32, UnitPhysicsInstance*&, u32&) const override {
        return UnitActorLookup::other_world;
    }
};

TEST_F(ActorScriptTest, MakingALinkedActorDynamicIsLoggedAndDone) {
    OneUnitOwners owners;
    world->set_owner_sink(&owners);
    alignas(16) Matrix4x4 worlds[5] = {};
    // Nodes 0 to 3 are roots and node 4 is a child. Of the two nodes tried below, 3 has no link to
    // complain about and 4 does.
    NodeLink links[5] = {{node_root, 0}, {node_root, 0}, {node_root, 0}, {node_root, 0},
                         {node_child, 0}};
    u32 names[5] = {};
    NodePoses poses{5, worlds, links, names};
    body->owner = 1;
    body->poses = &poses;
    for (i32 node : {3, 4}) {
        body->node = node;
        // The actor has to be kinematic first, or the script's set_kinematic(body, false) would
        // change nothing. The message is a warning: in both rounds the actor ends up dynamic.
        body->set_kinematic(true);
        LogCapture log;
        EXPECT_EQ(run_lua(lua, "assert(Actor.unit(body) ~= nil)\n"
                               "Actor.set_kinematic(body, false)"),
                  "");
        EXPECT_EQ(log.contains("Lua: Dynamic physics enabled for an object that is linked in the "
                               "scene graph. This does not make sense. Unit: "),
                  node == 4)
            << node;
        EXPECT_FALSE(body->is_kinematic());
    }
    // The sink and the poses are locals of this test, and the world and the actor outlive them.
    // Both pointers are cleared before the fixture tears down.
    world->set_owner_sink(nullptr);
    body->owner = 0;
    body->poses = nullptr;
}

// The engine's tostring names an actor by the reader the Actor table installs.
TEST_F(ActorScriptTest, TostringShowsTheActorsName) {
    // Replaces Lua's own tostring in this environment; the name is stored as a hash, so the
    // expected text is built from the hash's string form.
    lua.register_global_function("tostring", lua_engine_tostring);
    body->name = IdHash32("hull").id;
    EXPECT_EQ(eval_lua(lua, "body", "tostring"),
              std::string("[Actor '") + IdHash32::to_string(IdHash32("hull")) + "']");
}

TEST_F(ActorScriptTest, ArgumentsThatAreNotWhatTheFunctionTakesRaiseErrorsNamingIt) {
    // The global stays in Lua after its actor is destroyed, which gives the stale record that the
    // cases below pass in. The actor is also taken off made, since the test has destroyed it
    // already.
    Actor* gone = create({sphere_shape(0.5f)}, actor_template_dynamic);
    push_script_record(lua.state(), gone);
    lua_setglobal(lua.state(), "gone");
    world->destroy_actor(gone);
    made.pop_back();
    const struct {
        const char* call;
        const char* message;
    } refused[] = {
        {"Actor.position(5)", "Actor.position: argument 1 must be a live actor"},
        {"Actor.position(nil)", "Actor.position: argument 1 must be a live actor"},
        {"Actor.mass(Vector3(1, 2, 3))", "Actor.mass: argument 1 must be a live actor"},
        {"Actor.shapes(gone)", "Actor.shapes: argument 1 must be a live actor"},
        {"ActorBox(gone)", "ActorBox.__call: argument 2 must be an actor or nothing."},
        {"Actor.set_velocity(body, 5)", "Actor.set_velocity: argument 2 must be"},
        {"Actor.teleport_rotation(body, Vector3(1, 0, 0))",
         "Actor.teleport_rotation: argument 2 must be"},
        {"Actor.set_collision_filter(body, 5)", "Actor.set_collision_filter: argument 2 must be"},
    };
    for (const auto& r : refused)
        EXPECT_NE(run_lua(lua, r.call).find(r.message), std::string::npos)
            << r.call << ": " << run_lua(lua, r.call);
}

} // namespace
} // namespace korvalin::test
