// Records scripts hold (actors, movers, vehicles, levels, vector fields, cameras, lights, line
// objects, guis, shading environments, viewports, storytellers, raycasts, overlap requests, units,
// worlds, and the animation clips and curves resources they are given) against a started
// application: once a record is gone, every table refuses what a script kept of it with a Lua
// error naming the function, nothing reads through it, and a record made next at the same place
// is never answered for by an old value.
#include "application/script/application_script.h"
#include "physics/actor.h"
#include "script/math/math_tables.h"
#include "script/script_handle.h"
#include "script/script_type_tag.h"
#include "script/utility/utility_tables.h"
#include "tests/application/application_script_fixture.h"
#include "tests/support/log_capture.h"
#include "tools/data_writer/animation_writer.h"
#include "tools/data_writer/level_writer.h"
#include "tools/data_writer/physics_properties_writer.h"
#include "tools/data_writer/unit_writer.h"

namespace korvalin::test {
namespace {

// Defines the names the unit texts below refer to: `falling` for the crate's actor, and asphalt,
// chassis, wheel and normal for the car. Renaming one here means renaming it there too.
const char* properties = "material asphalt 1 1 0 1000\n"
                         "drivable_surface asphalt\n"
                         "tire_type normal\n"
                         "tire_friction normal 1.0\n"
                         "actor_template falling dynamic mass 1\n"
                         "actor_template vehicle dynamic mass 1500\n"
                         "shape_template chassis mask_a 0x4 mask_b 0x1\n"
                         "shape_template wheel mask_a 0x8 mask_b 0x0\n";

// One unit that yields an actor, a mover, a camera and a light. The scripts find them as actor 0,
// 'walker', 'eye' and 'lamp'.
const char* crate = "node root\n"
                    "actor body template=falling node=root\n"
                    "shape kind=0 params=0.5\n"
                    "mover walker\n"
                    "camera eye node=0\n"
                    "light lamp node=0\n";

// Its spawn event calls the global onspawned.
const char* selfish = "node root\n"
                      "flow node event words=state list=1\n"
                      "flow node lua_call words=0,text:onspawned,0,-,0,-,0,-,0,-,0,- list=\n"
                      "flow event #c72f6848 0\n";

// Event "go" calls the global onlevelevent; "spawn" spawns a crate, which the world's flow
// callback object hears of.
const char* flowing = "flow\n"
                      "event go 0\n"
                      "event spawn 2\n"
                      "node event words=state list=1\n"
                      "node lua_call words=0,text:onlevelevent,0,-,0,-,0,-,0,-,0,- list=\n"
                      "node event words=state list=3\n"
                      "node spawn_unit words=id:units/crate,pose:0/0/0,state list= list=\n"
                      "end\n";

// Unit.create_vehicle makes a vehicle with four wheels from this, a count the first test checks
// while the vehicle is live.
const char* car = "simple_vehicle body material=asphalt chassis_shape=chassis wheel_shape=wheel "
                  "tire_type=normal\n";

class StaleHandleTest : public ApplicationScriptTest {
protected:
    void SetUp() override {
        Project project = bootable_project();
        auto& boot = project.packages[1].resources;
        // The bootable project's own physics properties are overwritten in place, so the package
        // does not end up with two. If it held none, this loop would add nothing and the names
        // used by crate and car would have no definition.
        for (data_writer::Resource& resource : boot) {
            if (resource.type == "physics_properties")
                resource = project_resource("physics_properties", "global",
                                            data_writer::write_physics_properties(properties));
        }
        boot.push_back(project_resource("unit", "units/crate", data_writer::unit_resource(crate)));
        boot.push_back(project_resource("unit", "units/car", data_writer::unit_resource(car)));
        boot.push_back(project_resource("level", "levels/yard",
                                        data_writer::level_resource("unit 1 units/crate\n")));
        boot.push_back(
            project_resource("unit", "units/selfish", data_writer::unit_resource(selfish)));
        boot.push_back(project_resource("level", "levels/selfish",
                                        data_writer::level_resource("unit 1 units/selfish\n")));
        boot.push_back(
            project_resource("level", "levels/flowing", data_writer::level_resource(flowing)));
        // `extra` and `clips` are packages of their own, so a test can load and unload them while
        // the boot package stays as it is.
        project.packages.push_back(
            {"extra",
             {project_resource("unit", "units/extra", data_writer::unit_resource(crate))}});
        project.packages.push_back(
            {"clips",
             {project_resource("animation", "anims/walk",
                               data_writer::write_animation("length 1\n"))}});
        // Resources have to be in the project before this call. The two registrations come after
        // it because they work on the environment of the started application, and they supply the
        // Vector3 and Sjson functions that the scripts use.
        start(project);
        register_math_tables(*environment);
        register_sjson_table(*environment);
    }
};

// Each record is taken, kept in a global, and made to go; then every call given the kept value
// must raise the error named, never crash or act.
TEST_F(StaleHandleTest, EveryTableRefusesWhatAScriptKeptOfAGoneRecord) {
    // The records go in three ways. Lines, gui, shading environment and viewport are destroyed one
    // by one, then the crate takes its actor, mover, camera and light with it, and the rest end
    // with the world. The asserts in between show that the values worked while live, so a later
    // refusal is due to the loss. `live` and `elsewhere` are made afterwards, to give calls a
    // valid world to go with a stale argument.
    ASSERT_EQ(run("w = Application.new_world()\n"
                  "u = World.spawn_unit(w, 'units/crate')\n"
                  "actor = Unit.actor(u, 0)\n"
                  "mover = Unit.set_mover(u, 'walker')\n"
                  "car = World.spawn_unit(w, 'units/car')\n"
                  "vehicle = Unit.create_vehicle(car)\n"
                  "car_actor = Unit.actor(car, 0)\n"
                  "level = World.load_level(w, 'levels/yard')\n"
                  "field = World.vector_field(w, 'wind')\n"
                  "physics = World.physics_world(w)\n"
                  "camera = Unit.camera(u, 'eye')\n"
                  "light = Unit.light(u, 'lamp')\n"
                  "lines = World.create_line_object(w)\n"
                  "gui = World.create_screen_gui(w)\n"
                  "shading = World.create_shading_environment(w, 'none')\n"
                  "view = Application.create_viewport(w, 'velmor_debug')\n"
                  "story = World.storyteller(w)\n"
                  "ray = PhysicsWorld.make_raycast(physics, function() end)\n"
                  "assert(actor and mover and vehicle and level and field and physics)\n"
                  "assert(camera and light and lines and gui and shading and view and story)\n"
                  "assert(Script.type_name(camera) == 'Camera')\n"
                  "World.destroy_line_object(w, lines)\n"
                  "World.destroy_gui(w, gui)\n"
                  "World.destroy_shading_environment(w, shading)\n"
                  "Application.destroy_viewport(w, view)\n"
                  "assert(Actor.is_dynamic(actor) and Vehicle.num_wheels(vehicle) == 4)\n"
                  "assert(Script.type_name(level) == 'Level' and #Level.units(level) == 1)\n"
                  "assert(tostring(mover) ~= '[Mover (deleted)]')\n"
                  "World.destroy_unit(w, u)\n"
                  "World.destroy_level(w, level)\n"
                  "assert(Script.type_name(level) == 'Level')\n"
                  "kept_w = w\n"
                  "Application.release_world(w)\n"
                  "live = Application.new_world()\n"
                  "other = World.spawn_unit(live, 'units/crate')\n"
                  "Application.render_world(live, Unit.camera(other, 'eye'))\n"
                  "elsewhere = Application.new_world()\n"),
              "");
    // Many calls pair a live first argument with a stale second one, so the error must point at
    // argument 2. The case with `elsewhere` is different: its camera is live but belongs to a unit
    // in another world. The unit `other` likewise has a lamp of its own, but not the one passed.
    const struct {
        const char* call;
        // Matched as a part of the message, so an entry may stop early, as the one for
        // PhysicsWorld.destroy does.
        const char* error;
    } refused[] = {
        {"Actor.position(actor)", "Actor.position: argument 1 must be a live actor"},
        {"Actor.teleport_position(actor, Vector3(0, 0, 0))",
         "Actor.teleport_position: argument 1 must be a live actor"},
        {"Actor.set_velocity(car_actor, Vector3(0, 0, 0))",
         "Actor.set_velocity: argument 1 must be a live actor"},
        {"Mover.position(mover)", "Mover.position: argument 1 must be a live mover"},
        {"Mover.move(mover, Vector3(1, 0, 0), 0.1)", "Mover.move: argument 1 must be a live mover"},
        {"Vehicle.num_wheels(vehicle)", "Vehicle.num_wheels: argument 1 must be a vehicle"},
        {"Level.units(level)", "Level.units: argument 1 must be a level"},
        {"VectorField.evaluate(field, Vector3(0, 0, 0))",
         "VectorField.evaluate: argument 1 must be a vector field"},
        {"PhysicsWorld.destroy(physics, actor)", "PhysicsWorld.destroy: argument 1 must be"},
        {"World.num_units(kept_w)", "World.num_units: argument 1 must be a world"},
        {"Unit.world_position(u, 0)", "Unit.world_position: argument 1 must be a live unit"},
        {"Application.render_world(live, camera)",
         "Application.render_world: argument 2 must be a live camera"},
        {"Application.render_world(elsewhere, Unit.camera(other, 'eye'))",
         "Application.render_world: argument 2 must be a camera of the world"},
        {"Unit.set_light_material(other, light, '')",
         "Unit.set_light_material: argument 2 must be a light of the unit"},
        {"World.destroy_line_object(live, lines)",
         "World.destroy_line_object: argument 2 must be a line object of the world"},
        {"World.destroy_gui(live, gui)",
         "World.destroy_gui: argument 2 must be a gui of the world"},
        {"World.set_shading_environment(live, shading, 'none')",
         "World.set_shading_environment: argument 2 must be a shading environment of the world"},
        {"Viewport.set_rect(view, 0, 0, 1, 1)", "Viewport.set_rect: argument 1 is not a viewport"},
        {"Application.render_world(live, nil, view)",
         "Application.render_world: argument 3 must be a live viewport"},
        {"Storyteller.time(story)", "Storyteller.time: argument 1 must be a world's storyteller"},
        {"Raycast.cast(ray, Vector3(0, 0, 1), Vector3(0, 0, -1))",
         "Raycast.cast: the raycast's PhysicsWorld no longer exists"},
        // Values that are no handle of the kind asked for are refused the same way.
        {"Actor.position(mover)", "Actor.position: argument 1 must be a live actor"},
        {"Mover.position(level)", "Mover.position: argument 1 must be a live mover"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.call);
        std::string error = run(c.call);
        // An accepted call would return an empty string, in which the text is not found, so
        // silence fails here as well as a wrong message.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // What names or prints a value reads nothing through a gone one.
    const struct {
        // The kind is still known after the record has gone, while printing adds that it was
        // deleted. Neither may raise an error.
        const char* expression;
        const char* text;
    } named[] = {
        {"Script.type_name(actor)", "Actor"},     {"Script.type_name(mover)", "Mover"},
        {"Script.type_name(vehicle)", "Vehicle"}, {"Script.type_name(field)", "VectorField"},
        {"tostring(actor)", "[Actor (deleted)]"}, {"tostring(level)", "[Level (deleted)]"},
        {"Script.type_name(camera)", "Camera"},   {"tostring(light)", "[Light (deleted)]"},
        {"Script.type_name(gui)", "Gui"},         {"tostring(view)", "[Viewport (deleted)]"},
    };
    for (const auto& c : named)
        EXPECT_EQ(eval(c.expression), c.text) << c.expression;
    // These walk over or store whatever they are handed, so a stale value inside a table must pass
    // through them without an error.
    EXPECT_EQ(run("Sjson.encode_json({a = actor, c = camera})\n"
                  "Script.serialize({a = level, l = lines})\n"
                  "Application.set_user_setting('stale', vehicle)\n"),
              "");
}

// The record made next at the freed record's place is a new record to scripts: the old value
// stays refused, and the new one drives only its own record.
TEST_F(StaleHandleTest, ARecordMadeWhereAGoneOneWasIsNotAnsweredForByTheOldValue) {
    // Gives the address behind a global's handle, for comparison and not for reading. The pop
    // takes off the value that lua_getglobal pushed, which keeps the Lua stack level between
    // calls.
    auto record_of = [this](const char* global, u32 tag) {
        lua_getglobal(L, global);
        void* record = script_handle_record(L, -1, tag);
        lua_pop(L, 1);
        return record;
    };
    ASSERT_EQ(run("w = Application.new_world()\n"
                  "a = World.spawn_unit(w, 'units/crate')\n"
                  "old = Unit.actor(a, 0)\n"
                  "old_gui = World.create_screen_gui(w)\n"),
              "");
    // Taken while both records are live. After the next script these pointers refer to freed
    // places and serve only to be compared with the new addresses.
    void* old_record = record_of("old", actor_tag);
    void* old_gui = record_of("old_gui", script_type_tag::gui);
    // The new unit stands at x = 5 and not at the origin, which lets the position check below
    // notice a move made through the old actor. Each replacement is made after the destroy, so
    // that the freed place can be used again.
    ASSERT_EQ(run("World.destroy_unit(w, a)\n"
                  "b = World.spawn_unit(w, 'units/crate', Vector3(5, 0, 0))\n"
                  "new = Unit.actor(b, 0)\n"
                  "first = World.load_level(w, 'levels/yard')\n"
                  "World.destroy_level(w, first)\n"
                  "second = World.load_level(w, 'levels/yard')\n"
                  "World.destroy_gui(w, old_gui)\n"
                  "new_gui = World.create_screen_gui(w)\n"),
              "");
    // The test depends on the place being reused. With a new address the old value could be
    // refused for having no record at all, and nothing would be shown about mistaking one record
    // for another, so the test stops here.
    ASSERT_EQ(record_of("new", actor_tag), old_record)
        << "the new actor took the freed one's place";
    ASSERT_EQ(record_of("new_gui", script_type_tag::gui), old_gui);
    // If the old value reached the new record, this would put the actor at (0, 0, 9), and x would
    // read 0 below instead of 5.
    std::string error = run("Actor.teleport_position(old, Vector3(0, 0, 9))");
    EXPECT_NE(error.find("Actor.teleport_position: argument 1 must be a live actor"),
              std::string::npos)
        << error;
    EXPECT_EQ(eval("Vector3.x(Actor.position(new))"), "5") << "the new unit's actor did not move";
    // No address is compared for the levels; they are checked by value, and by the refusal of
    // `first` while `second` answers.
    EXPECT_EQ(eval("old ~= new and first ~= second"), "true");
    EXPECT_EQ(eval("#Level.units(second)"), "1");
    EXPECT_NE(run("Level.units(first)").find("must be a level"), std::string::npos);
    EXPECT_NE(run("World.destroy_gui(w, old_gui)").find("must be a gui of the world"),
              std::string::npos);
    // Succeeds only if the refused call above left the new gui alone, although both have the same
    // address.
    EXPECT_EQ(run("World.destroy_gui(w, new_gui)"), "");
}

// Destruction a script asks for from a callback the engine is running waits for the engine's
// call to end; what goes reads as gone at once. Each case runs on a world of its own, under ASan.
TEST_F(StaleHandleTest, DestructionInsideAnEngineCallWaitsForTheCallToEnd) {
    // Each row is three scripts run in turn: setup, the call whose callback destroys something,
    // and a check once that call is over. Callbacks leave what they saw in globals such as
    // gone_at_once, which separates "gone during the call" from "gone after it".
    const struct {
        const char* name;
        const char* setup; // after w is made
        const char* call;
        const char* check; // an expression, after the call
        // The table as eval prints it. In Lua a call that is not last in a table constructor gives
        // just its first result, so pcall(World.num_units, w) followed by another item adds a
        // single false.
        const char* expected;
    } cases[] = {
        {"a spawn event destroys its unit during World.spawn_unit",
         "function onspawned() local x = World.units(w)[1] World.destroy_unit(w, x) "
         "dead_at_once = not Unit.alive(x) end",
         "u = World.spawn_unit(w, 'units/selfish')",
         "{dead_at_once, Unit.alive(u), World.num_units(w), Script.type_name(u)}",
         "{1=true 2=false 3=0 4=Unit}"},
        {"a spawn event releases the world during World.spawn_unit",
         "function onspawned() Application.release_world(w) "
         "gone_at_once = not pcall(World.num_units, w) end",
         "u = World.spawn_unit(w, 'units/selfish')",
         "{gone_at_once, pcall(World.num_units, w), #Application.worlds()}",
         "{1=true 2=false 3=0}"},
        {"a unit a level spawns destroys itself during World.load_level",
         "function onspawned() kept = World.units(w)[1] World.destroy_unit(w, kept) end",
         "level = World.load_level(w, 'levels/selfish')",
         "{Unit.alive(kept), World.num_levels(w), #Level.units(level)}", "{1=false 2=1 3=0}"},
        {"a level destroyed by its own flow",
         "level = World.load_level(w, 'levels/flowing') "
         "function onlevelevent() World.destroy_level(w, level) "
         "gone_at_once = World.num_levels(w) == 0 and not pcall(Level.units, level) end",
         "Level.trigger_event(level, 'go')", "{gone_at_once, World.num_levels(w)}", "{1=true 2=0}"},
        {"a flow callback object releases its world",
         "level = World.load_level(w, 'levels/flowing') "
         "World.set_flow_callback_object(w, {spawn_unit = function(self, unit) "
         "Application.release_world(w) end})",
         "Level.trigger_event(level, 'spawn')",
         "{pcall(World.num_units, w), #Application.worlds()}", "{1=false 2=0}"},
        {"a raycast callback releases the world during World.update",
         "u = World.spawn_unit(w, 'units/crate') "
         "ray = PhysicsWorld.make_raycast(World.physics_world(w), function() "
         "Application.release_world(w) end) "
         "Raycast.cast(ray, Vector3(0, 0, 5), Vector3(0, 0, -1))",
         "World.update(w, 0.02)", "{pcall(World.num_units, w), Unit.alive(u)}",
         "{1=false 2=false}"},
        {"an overlap callback destroys the unit it found during World.update",
         "u = World.spawn_unit(w, 'units/crate') "
         "PhysicsWorld.overlap(World.physics_world(w), function(found) World.destroy_unit(w, u) "
         "end, 'position', Vector3(0, 0, 0), 'size', 2)",
         "World.update(w, 0.02)", "{Unit.alive(u), World.num_units(w)}", "{1=false 2=0}"},
        {"an animation callback releases its world", "u = World.spawn_unit(w, 'units/crate')",
         "World.update_animations_with_callback(w, 0.02, function() Application.release_world(w) "
         "end)",
         "{pcall(World.num_units, w), Unit.alive(u)}", "{1=false 2=false}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Setup runs in the same script as the creation of `w`, so its functions find the new
        // world through that global.
        ASSERT_EQ(run(std::string("w = Application.new_world() ") + c.setup), "");
        // An empty result means the destruction inside the callback raised nothing in the outer
        // call either.
        EXPECT_EQ(run(c.call), "");
        EXPECT_EQ(eval(c.check), c.expected);
        // Some rows leave their world alive, and later ones expect #Application.worlds() to be 0,
        // so whatever remains is released here. The two callbacks are globals that units and
        // levels call by name; left in place, they would fire in the next row.
        ASSERT_EQ(run("for _, x in ipairs(Application.worlds()) do Application.release_world(x) "
                      "end onspawned = nil onlevelevent = nil"),
                  "");
    }
}

// An error or a yield in a callback the engine runs does not end the program: once the engine's
// call is over it reaches the calling script, whose pcall catches it, and the world goes on.
TEST_F(StaleHandleTest, ErrorsAndYieldsInCallbacksReachTheCallersPcall) {
    // `caught` hands back pcall's success flag and the error as text, so that both can be kept in
    // globals and looked at afterwards. One world and one level serve all the rows, so each row
    // also runs on a world in which the earlier callbacks have failed.
    ASSERT_EQ(
        run("w = Application.new_world()\n"
            "level = World.load_level(w, 'levels/flowing')\n"
            "function onlevelevent() error('flow failed') end\n"
            "function onspawned() error('spawn failed') end\n"
            "function caught(f, ...) local ok, e = pcall(f, ...) return ok, tostring(e) end\n"),
        "");
    const struct {
        const char* setup;
        // Written with commas because pcall needs the function itself. "World.update, w, 0.02"
        // becomes caught(World.update, w, 0.02), and the call is made under pcall.
        const char* call; // arguments of caught(...)
        const char* error;
    } cases[] = {
        {"",
         "World.update_animations_with_callback, w, 0.02, function() error('animation failed') "
         "end",
         "animation failed"},
        {"ray = PhysicsWorld.make_raycast(World.physics_world(w), function() error('ray failed') "
         "end) Raycast.cast(ray, Vector3(0, 0, 5), Vector3(0, 0, -1))",
         "World.update, w, 0.02", "ray failed"},
        {"PhysicsWorld.overlap(World.physics_world(w), function() error('overlap failed') end)",
         "World.update, w, 0.02", "overlap failed"},
        {"", "Level.trigger_event, level, 'go'", "flow failed"},
        {"", "World.spawn_unit, w, 'units/selfish'", "spawn failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        ASSERT_EQ(run(c.setup), "");
        // This script has to succeed even though the callback fails: an error that got past pcall
        // would show up as a non-empty result.
        ASSERT_EQ(run(std::string("ok, e = caught(") + c.call + ")"), "");
        EXPECT_EQ(eval("ok"), "false");
        EXPECT_NE(eval("e").find(c.error), std::string::npos) << eval("e");
    }
    // A yield across the engine's call fails the callback, and so the call.
    ASSERT_EQ(
        run("co = coroutine.create(function() "
            "World.update_animations_with_callback(w, 0.02, function() coroutine.yield() end) "
            "end)\n"
            "ok, e = coroutine.resume(co)\n"),
        "");
    EXPECT_EQ(eval("ok"), "false");
    EXPECT_NE(eval("e").find("yield"), std::string::npos) << eval("e");
    // After five errors and one refused yield, the world still updates and its level is still
    // loaded.
    EXPECT_EQ(run("World.update(w, 0.02)"), "");
    EXPECT_EQ(eval("World.num_levels(w)"), "1");
}

// Resources a script is given and the overlap requests it makes are named by their kind whether
// they still live or not; the same resource loaded again is a new value, and values of other
// kinds are no animation curves.
TEST_F(StaleHandleTest, ResourcesAndRequestsAreNamedByKindAndRefusedOnceGone) {
    // The request is made but not yet answered, because no update has run, so both values are
    // looked at here while they are live.
    ASSERT_EQ(run("w = Application.new_world()\n"
                  "p = Application.resource_package('clips')\n"
                  "ResourcePackage.load(p) ResourcePackage.flush(p)\n"
                  "clip = Application.get_animation('anims/walk')\n"
                  "request = PhysicsWorld.overlap(World.physics_world(w), function() end, "
                  "'position', Vector3(0, 0, 0), 'size', 1)\n"),
              "");
    // Evaluated twice, before and after the resource and the request go, with the same answers
    // expected.
    const struct {
        const char* expression;
        const char* value;
    } named[] = {
        {"Script.type_name(clip)", "AnimationResource"},
        {"Script.type_name(request)", "OverlapRequest"},
    };
    for (const auto& c : named)
        EXPECT_EQ(eval(c.expression), c.value) << c.expression;
    // Asking again while the package stays loaded gives an equal value. That makes the inequality
    // after the reload below meaningful.
    EXPECT_EQ(eval("clip == Application.get_animation('anims/walk')"), "true");

    // The update lets the overlap request run its course, and the unload takes the animation away.
    ASSERT_EQ(run("World.update(w, 0.02)\n"
                  "ResourcePackage.unload(p)\n"),
              "");
    for (const auto& c : named)
        EXPECT_EQ(eval(c.expression), c.value) << "gone: " << c.expression;
    // The old package handle is released before `p` is used for the new one. The clip is then
    // looked up by the same name as before.
    ASSERT_EQ(run("Application.release_resource_package(p)\n"
                  "p = Application.resource_package('clips')\n"
                  "ResourcePackage.load(p) ResourcePackage.flush(p)\n"
                  "again = Application.get_animation('anims/walk')\n"),
              "");
    // The nil test matters: if the reload had failed, `again` would be nil, which also differs
    // from `clip`.
    EXPECT_EQ(eval("again ~= nil and again ~= clip"), "true");
    // The list mixes a gone resource, a live one of another kind, a finished request, a plain
    // vector and a world. They must all get the same error, so `again` is refused for its kind and
    // not for being gone.
    for (const char* refused : {"clip", "again", "request", "Vector3(0, 0, 0)", "w"}) {
        std::string error =
            run(std::string("AnimationCurves.sample(") + refused + ", 'fade', 'alpha', 1)");
        EXPECT_NE(error.find("AnimationCurves.sample: argument 1 must be loaded animation curves"),
                  std::string::npos)
            << refused << ": " << error;
    }
}

// A package stays while units made from it live: unloading or releasing it waits, saying so,
// and is carried out once they are gone.
TEST_F(StaleHandleTest, AnUnloadWaitsForTheUnitsMadeFromThePackage) {
    // Has to exist before the script runs, since the message looked for is written during the
    // unload.
    LogCapture log;
    ASSERT_EQ(run("w = Application.new_world()\n"
                  "p = Application.resource_package('extra')\n"
                  "ResourcePackage.load(p) ResourcePackage.flush(p)\n"
                  "u = World.spawn_unit(w, 'units/extra')\n"
                  "ResourcePackage.unload(p)\n"),
              "");
    EXPECT_TRUE(log.contains("is used by live units: it is unloaded once they are gone"));
    // Carries out unloads that were put off. This first call has to leave the package alone
    // because `u` still lives, and the next check shows it by spawnability and by reading the
    // unit's position.
    unload_packages_no_longer_used();
    EXPECT_EQ(
        eval("{World.can_spawn_unit(w, 'units/extra'), Vector3.x(Unit.local_position(u, 0))}"),
        "{1=true 2=0}");
    ASSERT_EQ(run("World.destroy_unit(w, u)"), "");
    // Called again now that the last unit has gone. The same function that did nothing before is
    // now expected to unload the package.
    unload_packages_no_longer_used();
    EXPECT_EQ(eval("World.can_spawn_unit(w, 'units/extra')"), "false");

    // Released, it is gone to the script at once, and freed once its unit goes.
    ASSERT_EQ(run("p = Application.resource_package('extra')\n"
                  "ResourcePackage.load(p) ResourcePackage.flush(p)\n"
                  "u = World.spawn_unit(w, 'units/extra')\n"
                  "Application.release_resource_package(p)\n"),
              "");
    // No particular message is required; it is enough that the released handle is refused.
    EXPECT_NE(run("ResourcePackage.load(p)"), "");
    // The script's handle and the package's contents end at different times: `p` is already
    // useless, yet `u` keeps the unit resource available for spawning.
    EXPECT_EQ(eval("World.can_spawn_unit(w, 'units/extra')"), "true");
    // The same two steps as for the unload, destroying the unit and then calling the function, now
    // finish the release.
    ASSERT_EQ(run("World.destroy_unit(w, u)"), "");
    unload_packages_no_longer_used();
    EXPECT_EQ(eval("World.can_spawn_unit(w, 'units/extra')"), "false");
}

} // namespace
} // namespace korvalin::test
