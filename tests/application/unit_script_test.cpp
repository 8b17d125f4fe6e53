/*
 * Drives the Lua Unit table against real units in a small world and checks both what the scripts
 * get back and what changed in the C++ objects. The fixture builds unit resources from short
 * texts, publishes spawned units as Lua globals, and runs source or evaluates expressions to text.
 * Physics goes to a fake that logs its calls, while the decal test builds its own world with
 * surface properties. The tests pin down how a function reports absence, which may be nil, -1,
 * false, no value at all or a raised error.
 */
#include "animation/animation_blender.h"
#include "animation/animation_state_machine.h"
#include "physics/actor.h"
#include "physics/mover.h"
#include "render_objects/surface_properties_resource.h"
#include "render_objects/world_decals.h"
#include "renderer/twins/mesh_object.h"
#include "script/math/math_tables.h"
#include "tests/support/doubles/fake_physics_world.h"
#include "tests/support/doubles/listed_worlds.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/lua_run.h"
#include "tools/data_writer/animation_writer.h"
#include "tools/data_writer/flow_writer.h"
#include "tools/data_writer/surface_properties_writer.h"
#include "world/unit.h"
#include "world/unit_script.h"
#include "world/unit_script_arguments.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace korvalin {
namespace {

using Calls = std::vector<std::string>;

// The machine unit's actors name these templates: base is kinematic through moving, and ball is
// simulated through falling. The teleport test depends on that difference.
const char* actor_properties = "actor_template moving dynamic kinematic\n"
                               "actor_template falling dynamic mass 1\n";

// A unit with a child node, two meshes in a visibility group, a light, a kinematic and a
// dynamic actor, two mover templates and a short flow string.
const char* machine = R"(node root
node arm parent=0 position=0.0,2.0,0.0
node hand parent=1 position=1.0,0.0,0.0
mesh
mesh_template hull node=0 mesh=1 flags=1
mesh_template lid node=1 mesh=1 flags=1
visibility_group panels meshes=0,1
light lamp node=1
actor base template=moving node=root
shape kind=0 params=0.5
actor ball template=falling node=arm
shape kind=0 params=0.25
mover walker
mover runner height=1.0
flow node 1
flow variable label string abc room=4
)";

// Holds one world and one Lua state for each test. The resources are added before anything is
// spawned, and the World table is made before the unit functions are registered. Tests that need
// further units add them to the kit while running.
struct UnitScript : ::testing::Test {
    UnitScript() {
        kit.add_unit("units/machine", machine);
        kit.add_unit("units/pebble", "node root\n");
        kit.add_unit("units/walker", "node root\nhas_bones\nstate_machine units/walk\n");
        kit.add_bones("units/walker", "bone root\n");
        kit.add_state_machine("units/walk", "");
        kit.resources.add("animation", "anims/run", data_writer::write_animation("length 1\n"));
        LuaEnvironmentSettings settings;
        // The same room for all three kinds of temporary math value, which the scripts below
        // create freely with Vector3 and Quaternion calls.
        settings.max_temp_vector3 = settings.max_temp_quaternion = settings.max_temp_matrix4x4 = 64;
        environment = std::make_unique<LuaEnvironment>(default_allocator(), nullptr, settings);
        register_math_tables(*environment);
        // The table of the world userdata Unit.world hands out.
        environment->get_or_create_table("World");
        lua_pop(environment->state(), 1);
        register_unit_script_api(*environment, host);
    }

    // Spawns a unit and gives scripts a reference to it under a global name. Setting the global
    // pops the reference, so the Lua stack is left as it was. The reference can outlive the unit:
    // once the unit is destroyed, Unit.alive answers false and other functions refuse it.
    Unit* spawn(const char* global, const char* name) {
        Unit* unit = kit.spawn(name);
        EXPECT_NE(unit, nullptr);
        push_unit_reference(environment->state(), unit);
        lua_setglobal(environment->state(), global);
        return unit;
    }
    // Gives the error text, or an empty string when the source ran through, which is why the tests
    // compare it with "".
    std::string run(const std::string& source) { return test::run_lua(*environment, source); }
    // Results pass through tostring, so numbers, booleans and nil are all compared as text. To
    // tell a nil from no value at all, the tests wrap a call in select('#', ...), which counts the
    // values returned.
    std::string eval(const std::string& expression) {
        return test::eval_lua(*environment, expression, "tostring");
    }
    // The error a call raises, or "" when it raises none.
    std::string error_of(const std::string& call) { return run(call); }

    // Members are built in this order and destroyed in reverse. The actor templates are in place
    // before any actor is made, and the fake physics exists before the kit that is given its
    // address and is still there when the kit goes.
    test::GlobalPhysicsProperties global{actor_properties};
    test::FakePhysicsSdk sdk;
    test::WorldKit kit{WorldConfig{}, &sdk};
    // The Lua state keeps a pointer to it: made first, gone last.
    test::ListedWorlds host;
    // Declared last so that it is destroyed first, while the host and the world its scripts refer
    // to still exist.
    std::unique_ptr<LuaEnvironment> environment;
};

TEST_F(UnitScript, RegistersEveryFunctionOnceAndTheDeprecatedNamesWithTheirMessages) {
    lua_State* L = environment->state();
    ASSERT_EQ(run("n = 0; for k, v in pairs(Unit) do if type(v) == 'function' then n = n + 1 "
                  "end end"),
              "");
    // The count takes in the deprecated names, which are functions in the same table, but not
    // constants such as ANIMATION_OVERRIDE_PERCENT_SYNC. Adding or removing a binding means
    // changing this number.
    EXPECT_EQ(eval("n"), "125");
    EXPECT_EQ(eval("Unit.ANIMATION_OVERRIDE_PERCENT_SYNC"), "0");
    const struct {
        const char* name;
        const char* message;
    } deprecated[] = {
        {"local_rotation_and_scale", "Deprecated: use local_rotation() and local_scale() instead."},
        {"set_local_rotation_and_scale",
         "Deprecated: use set_local_rotation() and set_local_scale() instead."},
        {"teleport_local_rotation_and_scale",
         "Deprecated: use teleport_local_rotation() and teleport_local_scale() instead."},
        {"num_landscapes", "Deprecated alias: use Unit.num_terrains instead."},
        {"landscape", "Deprecated alias: use Unit.terrain instead."},
    };
    // debug.getupvalue returns an upvalue's name and then its value, so select(2, ...) keeps the
    // value. The message must therefore stay the first upvalue of each deprecated function.
    for (const auto& entry : deprecated) {
        EXPECT_EQ(eval(std::string("select(2, debug.getupvalue(Unit.") + entry.name + ", 1))"),
                  entry.message)
            << entry.name;
    }
    // An alias runs its function.
    spawn("u", "units/machine");
    EXPECT_EQ(eval("Unit.num_landscapes(u) == Unit.num_terrains(u)"), "true");
    (void)L;
}

TEST_F(UnitScript, NodesPosesAndTheAwakeWindow) {
    Unit* unit = spawn("u", "units/machine");
    kit.world->update(0.1f, 0.1f);
    kit.world->update(0.1f, 0.1f);
    // The unit has to be asleep before the setters run; otherwise the awake frames counted below
    // could be left over from spawning.
    ASSERT_FALSE(unit->is_awake());

    // A missing name is not an error here: node gives -1. A number in place of the name does raise
    // one, as the refused arguments test shows.
    EXPECT_EQ(eval("Unit.node(u, 'nowhere')"), "-1");
    EXPECT_EQ(eval("Unit.has_node(u, 'nowhere')"), "false");
    EXPECT_EQ(eval("Unit.node(u, 'hand')"), "2");
    EXPECT_EQ(eval("Unit.scene_graph_parent(u, 2)"), "1");
    // The root has no parent, and the function returns no value at all rather than nil, so the
    // count is 0.
    EXPECT_EQ(eval("select('#', Unit.scene_graph_parent(u, 0))"), "0");
    EXPECT_EQ(eval("Unit.num_scene_graph_items(u)"), "3");
    EXPECT_EQ(eval("Unit.debug_node_name(u, 1)"), IdHash32::to_string(IdHash32("arm")));

    ASSERT_EQ(run("Unit.set_local_position(u, 1, Vector3(3, 4, 5))\n"
                  "Unit.set_local_rotation(u, 1, Quaternion.axis_angle(Vector3(0, 0, 1), 1))\n"
                  "Unit.set_local_scale(u, 2, Vector3Box(2, 2, 2))"),
              "");
    EXPECT_EQ(unit->graph().locals[1].position.y, 4.0f);
    EXPECT_EQ(unit->graph().locals[2].scale.x, 2.0f);
    // The turn is 1 radian about z, so row 0, the turned x axis, is (cos 1, sin 1, 0). Its y is
    // about 0.8415; the script check below scales it by 1000, adds 0.5 and floors 841.97 to 841.
    EXPECT_NEAR(unit->graph().locals[1].rotation[0][1], std::sin(1.0f), 1e-5f);
    // Writing a local pose must also mark the node, or its world pose would not be worked out
    // again.
    EXPECT_TRUE(node_bit(unit->graph().dirty, 1));
    EXPECT_EQ(eval("Unit.local_position(u, 1).z"), "5");
    EXPECT_EQ(eval("math.floor(Quaternion.right(Unit.local_rotation(u, 1)).y * 1000 + 0.5)"),
              "841");

    // Five frames awake, then an unmoved unit leaves the awake list.
    for (int frame = 0; frame < 5; ++frame) {
        kit.world->update(0.1f, 0.1f);
        EXPECT_TRUE(unit->is_awake()) << frame;
    }
    EXPECT_EQ(eval("Unit.world_position(u, 2).x"), "1");
    // The moment of falling asleep is left loose: two more updates must be enough, and the state
    // between them is not checked.
    kit.world->update(0.1f, 0.1f);
    kit.world->update(0.1f, 0.1f);
    EXPECT_FALSE(unit->is_awake());
}

TEST_F(UnitScript, TeleportsMarkKinematicActorsOfTheUnitAndItsLinkedChildren) {
    Unit* parent = spawn("p", "units/machine");
    Unit* child = spawn("c", "units/machine");
    // The child hangs on the parent's arm, node 1, while the teleport below moves the root, node
    // 0. The mark must therefore travel down the parent's graph and across the link to the child's
    // own actors.
    kit.world->link_unit(child, 0, parent, 1);
    ASSERT_TRUE(parent->actor_list()[0]->is_kinematic());
    ASSERT_FALSE(parent->actor_list()[1]->is_kinematic());

    // Setting and teleporting both write the local position. Only the teleport marks the kinematic
    // actor as pending, and the dynamic ball stays unmarked even then.
    ASSERT_EQ(run("Unit.set_local_position(p, 0, Vector3(1, 0, 0))"), "");
    EXPECT_FALSE(parent->actor_list()[0]->teleport_pending);
    ASSERT_EQ(run("Unit.teleport_local_position(p, 0, Vector3(2, 0, 0))"), "");
    EXPECT_EQ(parent->graph().locals[0].position.x, 2.0f);
    EXPECT_TRUE(parent->actor_list()[0]->teleport_pending);
    EXPECT_TRUE(child->actor_list()[0]->teleport_pending);
    EXPECT_FALSE(parent->actor_list()[1]->teleport_pending);
}

TEST_F(UnitScript, SceneGraphCopiesAndLinks) {
    Unit* big = spawn("big", "units/machine");
    Unit* small = spawn("small", "units/pebble");
    // Puts big's root away from the origin so that a copied root would show. Copying in either
    // direction leaves the receiver's root where it was, and the one-node source leaves big's arm
    // at y 2.
    big->graph().locals[0].position = {9, 9, 9};
    ASSERT_EQ(run("Unit.copy_scene_graph_local_from(big, small)"), "");
    EXPECT_EQ(big->graph().locals[0].position.x, 9.0f);
    EXPECT_EQ(big->graph().locals[1].position.y, 2.0f);
    EXPECT_TRUE(node_bit(big->graph().dirty, 2));
    ASSERT_EQ(run("Unit.copy_scene_graph_local_from(small, big)"), "");
    EXPECT_EQ(small->graph().locals[0].position.x, 0.0f);

    // The hand leaves its arm, keeping its pose in the graph (root, arm and hand composed), and
    // comes back under the root.
    ASSERT_EQ(run("Unit.scene_graph_link(big, 2, nil)"), "");
    EXPECT_EQ(big->graph().links[2].kind, node_detached_root);
    // With root (9, 9, 9), arm (0, 2, 0) and hand (1, 0, 0) and no rotation, the composed position
    // is (10, 11, 9).
    EXPECT_EQ(big->graph().locals[2].position.x, 10.0f);
    EXPECT_EQ(big->graph().locals[2].position.y, 11.0f);
    // An explicit nil and -1 both mean no parent, whereas leaving the argument out links the node
    // to the root. The binding must keep a passed nil apart from a missing argument.
    ASSERT_EQ(run("Unit.scene_graph_link(big, 2, -1)"), "");
    EXPECT_EQ(big->graph().links[2].kind, node_detached_root);
    ASSERT_EQ(run("Unit.scene_graph_link(big, 2)"), "");
    EXPECT_EQ(big->graph().links[2].kind, node_child);
    EXPECT_EQ(big->graph().links[2].parent, 0);
    // A node lies in its own subtree, so linking it to itself would make a loop and is refused.
    EXPECT_NE(error_of("Unit.scene_graph_link(big, 1, 1)").find("subtree"), std::string::npos);
}

TEST_F(UnitScript, IdentityLinksAndScriptData) {
    Unit* parent = spawn("p", "units/machine");
    Unit* child = spawn("c", "units/pebble");
    kit.world->link_unit(child, 0, parent, 0);
    EXPECT_EQ(eval("Unit.alive(nil)"), "false");
    EXPECT_EQ(eval("Unit.alive(p)"), "true");
    EXPECT_EQ(eval("Unit.is_a(p, 'units/machine')"), "true");
    EXPECT_EQ(eval("Unit.is_a(p, 'units/pebble')"), "false");
    EXPECT_EQ(eval("Unit.parent(c) == p and Unit.parent(p) == nil"), "true");
    // The function fills the table it is given and returns nothing. Slot 1 is overwritten by the
    // child, but the old 6 in slot 2 stays, so a script that reuses a table cannot take its length
    // as the number of children.
    EXPECT_EQ(eval("(function() local t = {5, 6} local r = Unit.children(p, t) "
                   "return tostring(r == nil and t[1] == c and t[2] == 6) end)()"),
              "true");
    EXPECT_EQ(eval("Unit.id(p)"), "nil");
    EXPECT_EQ(eval("#Unit.name_hash(p)"), "8");
    EXPECT_EQ(eval("Unit.debug_name(p)"), IdHash64::to_string(IdHash64("units/machine")));
    // The world userdata takes the World table as its metatable, the one the fixture created
    // before registering the unit functions.
    EXPECT_EQ(eval("getmetatable(Unit.world(p)) == World"), "true");
    ASSERT_EQ(run("Unit.set_data(p, 'a', 'b', 7)"), "");
    EXPECT_EQ(eval("Unit.get_data(p, 'a', 'b')"), "7");
    // The path a only leads to b and holds no value of its own, yet it counts as data.
    EXPECT_EQ(eval("Unit.has_data(p, 'a')"), "true");

    // A destroyed unit's reference no longer resolves.
    kit.world->destroy_unit(child);
    EXPECT_EQ(eval("Unit.alive(c)"), "false");
    EXPECT_NE(error_of("Unit.local_position(c, 0)")
                  .find("Unit.local_position: argument 1 must be a live unit"),
              std::string::npos);
}

TEST_F(UnitScript, ComponentsAndPhysics) {
    Unit* unit = spawn("u", "units/machine");
    EXPECT_EQ(eval("Unit.num_meshes(u)"), "2");
    EXPECT_EQ(eval("Unit.has_light(u, 'lamp')"), "true");
    EXPECT_EQ(eval("Unit.light(u, 'lamp') == Unit.light(u, 0)"), "true");
    EXPECT_EQ(eval("Unit.num_actors(u)"), "2");
    EXPECT_EQ(eval("Unit.find_actor(u, 'ball')"), "1");
    // An unknown actor name and an actor index out of range both give no value, unlike a mesh
    // index out of range, which raises an error.
    EXPECT_EQ(eval("select('#', Unit.find_actor(u, 'none'))"), "0");
    EXPECT_EQ(eval("select('#', Unit.actor(u, 7))"), "0");
    EXPECT_EQ(eval("Unit.actor(u, 'ball') == Unit.actor(u, 1)"), "true");
    EXPECT_EQ(eval("Unit.find_mover(u, 'runner')"), "1");

    // nil removes the mover and gives nothing.
    ASSERT_NE(unit->current_mover(), nullptr);
    EXPECT_EQ(eval("select('#', Unit.set_mover(u, nil))"), "0");
    EXPECT_EQ(unit->current_mover(), nullptr);
    EXPECT_EQ(eval("select('#', Unit.mover(u))"), "0");
    // A name only looks the template up; an index makes it the unit's mover. The unit's own
    // actors fill the origin.
    EXPECT_EQ(eval("Unit.mover_fits_at(u, 'runner', Vector3(0, 0, 0))"), "false");
    EXPECT_EQ(eval("Unit.mover_fits_at(u, 'runner', Vector3(0, 0, 50))"), "true");
    EXPECT_EQ(unit->current_mover(), nullptr);
    // Empties the fake's log, so the next take shows only what the call by index did.
    sdk.take();
    // Asking by index has a side effect: runner, template 1, becomes the current mover and stays
    // so after the query. The log must hold exactly one creation.
    EXPECT_EQ(eval("Unit.mover_fits_at(u, 1, Vector3(0, 0, 50))"), "true");
    ASSERT_NE(unit->current_mover(), nullptr);
    EXPECT_EQ(sdk.take(),
              Calls{"create_mover " + std::string(IdHash32::to_string(IdHash32("runner")))});
    ASSERT_EQ(run("m = Unit.set_mover(u, 'walker')"), "");
    EXPECT_EQ(eval("m ~= nil and Unit.mover(u) == m"), "true");

    EXPECT_EQ(eval("Unit.has_physics(u)"), "true");
    // Switching physics off and on again must work on the same unit, and has_physics follows both
    // changes.
    ASSERT_EQ(run("Unit.disable_physics(u)"), "");
    EXPECT_EQ(eval("Unit.has_physics(u)"), "false");
    ASSERT_EQ(run("Unit.enable_physics(u)"), "");
    EXPECT_EQ(eval("Unit.has_physics(u)"), "true");
}

TEST_F(UnitScript, AnimationThroughTheBlenderAndStateMachine) {
    Unit* walker = spawn("w", "units/walker");
    spawn("p", "units/pebble");
    ASSERT_NE(walker->animation_blender(), nullptr);
    ASSERT_NE(walker->animation_state_machine(), nullptr);

    // Only "offset" selects offset mode.
    ASSERT_EQ(run("Unit.crossfade_animation(w, 'anims/run')\n"
                  "Unit.crossfade_animation(w, 'anims/run', 0, 0.5, true, 'normal')\n"
                  "Unit.crossfade_animation(w, 'anims/run', 0, 0.5, true, 'offset')\n"
                  "Unit.crossfade_animation(w, 'anims/run', 0, 0.5, true, 'offsets')"),
              "");
    // Collected layer by layer, the items come out in the order of the four crossfades. The third
    // is the only one in offset mode, and the misspelt 'offsets' falls back to normal without an
    // error.
    std::vector<u32> modes;
    for (const BlendLayer& layer : walker->animation_blender()->blend_layers())
        for (const BlendItem& item : layer.items)
            modes.push_back(item.source.blend_mode);
    EXPECT_EQ(modes, (std::vector<u32>{blend_mode_normal, blend_mode_normal, blend_mode_offset,
                                       blend_mode_normal}));

    // An event's record reaches the machine: key 0 sets the phase a keep-phase transition starts
    // at; an empty record, another key or no record keeps the phase the layer had.
    kit.add_animation("anims/step", "length 2\n");
    // Each state answers jump by going to the other and keeping the phase, so the same event can
    // be sent again and again and moves the machine every time.
    kit.add_state_machine("units/hop", "event jump\n"
                                       "layer initial=a\n"
                                       "state a clips=anims/step loop\n"
                                       "transition jump b mode=keep_phase\n"
                                       "state b clips=anims/step loop\n"
                                       "transition jump a mode=keep_phase\n");
    kit.add_unit("units/hopper", "node root\nhas_bones\nstate_machine units/hop\n");
    kit.add_bones("units/hopper", "bone root\n");
    Unit* hopper = spawn("h", "units/hopper");
    ASSERT_NE(hopper->animation_state_machine(), nullptr);
    const struct {
        const char* call;
        f64 time;
    } events[] = {
        {"Unit.animation_event(h, 'jump', 0, 0.5)", 1.0},
        {"Unit.animation_event(h, 'jump')", 1.0},
        {"Unit.animation_event(h, 'jump', 0)", 1.0},
        {"Unit.animation_event(h, 'jump', 3, 0.25)", 1.0},
        {"Unit.animation_event(h, 'jump', 0, 0.25)", 0.5},
    };
    // The clip is 2 long, so phase 0.5 starts at 1.0 and phase 0.25 at 0.5. Key 3 carries 0.25 as
    // well, but the time stays 1.0, which shows that the key was ignored. No update runs between
    // events, so the times do not advance.
    for (const auto& event : events) {
        ASSERT_EQ(run(event.call), "");
        EXPECT_NEAR(hopper->animation_state_machine()->playback(0).time, event.time, 1e-6)
            << event.call;
    }

    ASSERT_EQ(run("Unit.set_animation_root_mode(w, 'delta_position')\n"
                  "Unit.set_animation_root_mode(w, 'ignored')\n"
                  "Unit.set_animation_root_mode(w, 'delta_rotation_x')"),
              "");
    // The two later calls name modes that the function does not take up; they raise no error and
    // leave the first mode in place.
    EXPECT_EQ(eval("Unit.animation_root_mode(w)"), "delta_position");

    // A vector moves a constraint target and keeps its rotation rows and last element.
    Matrix4x4 target = Matrix4x4::identity();
    // These values differ from the identity so that a rewrite of the whole matrix would show. Only
    // the translation in the first three elements of row 3 may change.
    target.m[0][1] = 0.5f;
    target.m[3][3] = 2.0f;
    // A fresh walker refuses index 0 for both targets and variables, as AnimationIndicesAreChecked
    // shows, so one of each is pushed straight into the machine first.
    walker->animation_state_machine()->constraint_targets.push_back(target);
    walker->animation_state_machine()->variables.push_back(0.0f);
    ASSERT_EQ(run("Unit.animation_set_constraint_target(w, 0, Vector3(1, 2, 3))\n"
                  "Unit.animation_set_variable(w, 0, 0.25)"),
              "");
    const Matrix4x4& moved = walker->animation_state_machine()->constraint_targets[0];
    EXPECT_EQ(moved.m[0][1], 0.5f);
    EXPECT_EQ(moved.m[3][2], 3.0f);
    EXPECT_EQ(moved.m[3][3], 2.0f);
    EXPECT_EQ(eval("Unit.animation_get_variable(w, 0)"), "0.25");
    EXPECT_EQ(eval("Unit.ANIMATION_OVERRIDE_PERCENT_SYNC"), "0");

    // Options come as pairs of name and value. max_drift lands in slot 1, and the unknown name is
    // skipped together with its value, leaving slot 0 at 0.
    ASSERT_EQ(run("Unit.set_animation_merge_options(w, 'max_drift', 0.75, 'unknown', 3)"), "");
    EXPECT_EQ(walker->animation_merge_options()[1], 0.75f);
    EXPECT_EQ(walker->animation_merge_options()[0], 0.0f);
}

TEST_F(UnitScript, VisibilityFlowAndDecals) {
    Unit* unit = spawn("u", "units/machine");
    // An unknown context name changes no bit and raises no error, so the flags stay 0xFF.
    ASSERT_EQ(run("Unit.set_mesh_visibility(u, 'lid', false, 'elsewhere')"), "");
    EXPECT_EQ(unit->mesh_list()[1]->visibility_flags, 0xFF);
    EXPECT_EQ(eval("Unit.mesh_visibility(u, 1)"), "true");
    ASSERT_EQ(run("Unit.set_mesh_visibility(u, 1, false, 'shadow_caster')"), "");
    // 0xFF without bit 1 is 0xFD: hiding a mesh in one context leaves its visibility in the others
    // alone.
    EXPECT_EQ(unit->mesh_list()[1]->visibility_flags, 0xFD);
    EXPECT_EQ(eval("Unit.has_visibility_group(u, 'panels')"), "true");
    // The group covers both meshes, so hiding it reaches mesh 0, which no earlier call has
    // touched.
    ASSERT_EQ(run("Unit.set_visibility(u, 'panels', false)"), "");
    EXPECT_EQ(eval("Unit.mesh_visibility(u, 0)"), "false");

    // A string longer than the variable's room is cut and still ends with its NUL.
    EXPECT_EQ(eval("Unit.flow_variable(u, 'label')"), "abc");
    ASSERT_EQ(run("Unit.set_flow_variable(u, 'label', 'longer')"), "");
    // A room of 4 holds three characters and the NUL, so 'longer' is cut to 'lon'.
    EXPECT_EQ(eval("Unit.flow_variable(u, 'label')"), "lon");
    EXPECT_EQ(eval("select('#', Unit.flow_variable(u, 'missing'))"), "0");

    // The kit's world has no decals.
    EXPECT_EQ(eval("Unit.project_decal(u, Matrix4x4.identity(), Vector3(1, 1, 1), 'mud')"), "-1");
    EXPECT_EQ(eval("select('#', Unit.query_material(u, Vector3(0, 0, 1), Vector3(0, 0, -1), "
                   "{'surface'}))"),
              "0");
    // The remainder keeps the 32-bit hash between 0 and 0x7FFFFFFE, so it also fits a signed
    // 32-bit integer. query_material reports material ids reduced in the same way.
    EXPECT_EQ(eval("Unit.material_id('mud')"), std::to_string(IdHash32("mud").id % 0x7FFFFFFF));

    // A light without a material keeps none.
    ASSERT_EQ(run("Unit.set_light_material(u, Unit.light(u, 'lamp'), '')"), "");
    ASSERT_EQ(run("Unit.set_property(u, 'lights', 'lamp', 'intensity', 3)"), "");
    EXPECT_EQ(eval("Unit.get_property(u, 'lights', 'lamp', 'intensity')"), "3");
    // A property that was never set gives no value, not nil.
    EXPECT_EQ(eval("select('#', Unit.get_property(u, 'meshes', 'hull', 'x'))"), "0");
}

// A world whose settings name surface properties: decals are pressed onto a unit's ground and
// the ground's material is read back along a ray.
TEST(UnitScriptDecals, ProjectQueryAndRemoveThroughTheWorldsDecals) {
    WorldConfig config;
    // The world looks its surface properties up by this id, so the resource added below must carry
    // the same name.
    config.surface_properties = IdHash64("surfaces").id;
    test::WorldKit kit{config};
    // This resource type needs its own load and unload functions here, and they must be set before
    // the surfaces resource is added.
    ResourceType* type = kit.resources.manager().add_type(IdHash64("surface_properties").id);
    type->load = load_surface_properties_resource;
    type->unload = unload_surface_properties_resource;
    kit.add_material("decals", "material mud_decal shader=d\n");
    // Property values are names' ids, as the map's keys are.
    kit.add_material("units/world", "material stone shader=s\nproperty surface " +
                                        std::to_string(IdHash32("rock").id) + "\n");
    kit.resources.add("surface_properties", "surfaces",
                      data_writer::write_surface_properties(
                          "materials decals\ndecal mud material=mud_decal\n"));
    // A 4 x 4 square of ground at z = 0, facing up, with its triangle tree.
    kit.add_unit("units/ground", "node root\n"
                                 "mesh vertices=-2.0,-2.0,0.0,2.0,-2.0,0.0,2.0,2.0,0.0,-2.0,2.0,0.0 "
                                 "stride=12 "
                                 "channel=0:2 indices=0,1,2,0,2,3 material=stone tree=1\n"
                                 "mesh_template ground node=0 mesh=1 flags=1\n"
                                 "default_material units/world\n");
    // The application's bring-in attaches the meshes' extra data, their trees.
    bring_in_unit_resource(nullptr, kit.resource("units/ground"));
    // The kit was constructed before the surface properties existed. Its world is made anew so
    // that it finds them; the two asserts below check that it now has decals, and the spawn must
    // come after this.
    kit.rebuild();
    ASSERT_NE(kit.world->surface_decals(), nullptr);
    ASSERT_NE(kit.world->surface_decals()->decal_system(), nullptr);
    LuaEnvironmentSettings settings;
    settings.max_temp_vector3 = settings.max_temp_quaternion = settings.max_temp_matrix4x4 = 64;
    // Declared before the environment, which is given it at registration, so that it is destroyed
    // after the Lua state.
    test::ListedWorlds host;
    LuaEnvironment environment(default_allocator(), nullptr, settings);
    register_math_tables(environment);
    register_unit_script_api(environment, host);
    Unit* unit = kit.spawn("units/ground");
    ASSERT_NE(unit, nullptr);
    push_unit_reference(environment.state(), unit);
    lua_setglobal(environment.state(), "u");
    auto eval = [&](const std::string& expression) {
        return test::eval_lua(environment, expression, "tostring");
    };

    // Looking down from 1 above the origin: x along x, projecting along -z.
    ASSERT_EQ(test::run_lua(environment,
                            "pose = Matrix4x4.from_axes(Vector3(1, 0, 0), Vector3(0, 0, -1), "
                            "Vector3(0, 1, 0), Vector3(0, 0, 1))"),
              "");
    // The pose's y axis points down from z = 1, and the size of 2 along it reaches the ground at z
    // = 0. The first decal gets handle 0.
    EXPECT_EQ(eval("Unit.project_decal(u, pose, Vector3(1, 2, 1), 'mud')"), "0");
    // Here the name is a material property, not a decal. The ground's surface is rock, and the
    // table maps rock to mud, so a second decal is made.
    EXPECT_EQ(eval("Unit.project_decal(u, pose, Vector3(1, 2, 1), 'surface', {rock = 'mud'})"),
              "1");
    // With an empty table rock maps to nothing, so no decal is made and -1 comes back; a name that
    // is neither a decal nor a known property does the same.
    EXPECT_EQ(eval("Unit.project_decal(u, pose, Vector3(1, 2, 1), 'surface', {})"), "-1");
    EXPECT_EQ(eval("Unit.project_decal(u, pose, Vector3(1, 2, 1), 'unknown')"), "-1");
    ASSERT_EQ(kit.world->surface_decals()->rows()[0].decals.size(), 1u);
    // Removing decal 1 a second time must raise no error and must not put its row on the free list
    // twice, which the count of free rows below would show.
    ASSERT_EQ(test::run_lua(environment, "Unit.set_decal_custom_params(u, 0, Vector3(1, 2, 3)) "
                                         "Unit.remove_decal(u, 1) Unit.remove_decal(u, 1)"),
              "");
    // Row 2 came and went with the projections that made nothing; row 1 is free again.
    EXPECT_EQ(kit.world->surface_decals()->free_rows().size(), 2u);

    // The ray falls from z = 3 to -3 through the square. The result is a table with one id for
    // each name asked, then the hit position and normal: rock's id, 0 for the absent property,
    // height 0 and a normal pointing up.
    EXPECT_EQ(eval("table.concat({(function(t, p, n) return t[1], t[2], Vector3.z(p), Vector3.z(n) "
                   "end)(Unit.query_material(u, Vector3(0.5, 0.5, 3), Vector3(0.5, 0.5, -3), "
                   "{'surface', 'absent'}))}, ' ')"),
              std::to_string(IdHash32("rock").id % 0x7FFFFFFF) + " 0 0 1");
    // At (9, 9) the ray misses the square, which ends at 2. One value still comes back, whereas
    // the kit's world without decals returned none for the same call.
    EXPECT_EQ(eval("select('#', Unit.query_material(u, Vector3(9, 9, 3), Vector3(9, 9, -3), "
                   "{'surface'}))"),
              "1");
    EXPECT_EQ(eval("select('#', Unit.query_vertex_color(u, Vector3(0.5, 0.5, 3), "
                   "Vector3(0.5, 0.5, -3)))"),
              "0"); // no colour channel

    kit.world->destroy_unit(unit);
    // Destroying the unit releases the row of its remaining decal, so all three rows are free.
    EXPECT_EQ(kit.world->surface_decals()->free_rows().size(), 3u);
}

// Each refused argument raises an error naming the function, and nothing changes.
TEST_F(UnitScript, RefusedArgumentsRaiseErrorsNamingTheFunction) {
    Unit* unit = spawn("u", "units/machine");
    spawn("p", "units/pebble");
    // Copied by value, so the comparison at the end sees any change a refused call made to the
    // arm.
    Vector3 before = unit->graph().locals[1].position;
    // Errors are matched as substrings, so an entry may stop early. A unit without cameras reports
    // the empty range 0 to -1. In the set_property call the unit is argument 1 and the names a to
    // l fill arguments 2 to 13, so the thirteenth name, m, is one too many.
    const struct {
        const char* call;
        const char* error;
    } refused[] = {
        {"Unit.local_position(nil, 0)", "Unit.local_position: argument 1 must be a live unit"},
        {"Unit.node(u, 5)", "Unit.node: argument 2 must be a string"},
        {"Unit.local_pose(u, -1)", "Unit.local_pose: argument 2 must be a node index from 0 to 2"},
        {"Unit.world_pose(u, 3)", "Unit.world_pose: argument 2 must be a node index"},
        {"Unit.set_local_position(u, 1, 7)",
         "Unit.set_local_position: argument 3 must be a Vector3 or Vector3Box"},
        {"Unit.set_local_rotation(u, 1, Vector3(0, 0, 1))",
         "Unit.set_local_rotation: argument 3 must be a Quaternion"},
        {"Unit.mesh(u, 2)", "Unit.mesh: argument 2 must be a mesh index from 0 to 1"},
        {"Unit.camera(u, 0)", "Unit.camera: argument 2 must be a camera index from 0 to -1"},
        {"Unit.light(u, 'lantern')", "Unit.light: argument 2 must be a light name of the unit"},
        {"Unit.terrain(u, -1)", "Unit.terrain: argument 2 must be a terrain index"},
        {"Unit.create_actor(u, 'none')", "Unit.create_actor: argument 2 must be an actor name"},
        {"Unit.destroy_actor(u, 2)", "Unit.destroy_actor: argument 2 must be an actor index"},
        {"Unit.create_joint(u, 'hinge')", "Unit.create_joint: argument 2 must be a joint"},
        {"Unit.set_mover(u, -1)", "Unit.set_mover: argument 2 must be a mover template index"},
        {"Unit.set_mover(u, 'flyer')", "Unit.set_mover: argument 2 must be a mover template"},
        {"Unit.mover_fits_at(u, 0, nil)", "Unit.mover_fits_at: argument 3 must be a Vector3"},
        {"Unit.crossfade_animation(p, 'anims/run')",
         "Unit.crossfade_animation: argument 1 must be a unit with an animation blender"},
        {"Unit.animation_event(p, 'jump')",
         "Unit.animation_event: argument 1 must be a unit with an animation state machine"},
        {"Unit.set_bones_lod(p, 0)", "Unit.set_bones_lod: argument 1 must be a unit with an"},
        {"Unit.set_property(u, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', "
         "'m', 1)",
         "Unit.set_property: argument 14 must be the end of the path"},
        {"Unit.children(u)", "Unit.children: argument 2 must be a table"},
        {"Unit.set_material_variation(u, 'materials/none')",
         "Unit.set_material_variation: argument 2 must be a loaded material resource"},
        {"Unit.set_light_material(u, Unit.mesh(u, 0), 'glow')",
         "Unit.set_light_material: argument 2 must be a light of the unit"},
        {"Unit.set_light_material(u, 1, 'glow')",
         "Unit.set_light_material: argument 2 must be a light index from 0 to 0"},
        {"Unit.copy_scene_graph_local_from(u, 3)",
         "Unit.copy_scene_graph_local_from: argument 2 must be a live unit"},
    };
    // The text after << is evaluated only when the check fails, so a call that is refused as
    // expected runs once.
    for (const auto& entry : refused)
        EXPECT_NE(error_of(entry.call).find(entry.error), std::string::npos)
            << entry.call << ": " << error_of(entry.call);
    EXPECT_EQ(unit->graph().locals[1].position.y, before.y);
}

TEST_F(UnitScript, AnimationIndicesAreChecked) {
    spawn("w", "units/walker");
    // Index 0 is already out of range for a walker to which nothing has been added, and anims/walk
    // is not among the animations the fixture adds. These calls must raise an error instead of
    // reading past the end.
    const char* refused[] = {
        "Unit.animation_get_variable(w, 0)",
        "Unit.animation_set_constraint_target(w, 0, Vector3(0, 0, 0))",
        "Unit.animation_layer_info(w, 0)",
        "Unit.set_bones_lod(w, 0)",
        "Unit.crossfade_animation(w, 'anims/walk')",
    };
    for (const char* call : refused)
        EXPECT_NE(error_of(call), "") << call;
    // The two searches report a missing name differently: a variable gives nil, a constraint
    // target -1. Scripts may test for either, so neither result can be changed to match the other.
    EXPECT_EQ(eval("Unit.animation_find_variable(w, 'speed')"), "nil");
    EXPECT_EQ(eval("Unit.animation_find_constraint_target(w, 'hand')"), "-1");
}

} // namespace
} // namespace korvalin
