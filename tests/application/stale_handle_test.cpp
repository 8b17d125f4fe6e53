// Records scripts hold (actors, movers, vehicles, levels, vector fields, units, worlds) against a
// started application: once a record is gone, every table refuses what a script kept of it with
// a Lua error naming the function, nothing reads through it, and a record made next at the same
// place is never answered for by an old value.
#include "physics/actor.h"
#include "script/math/math_tables.h"
#include "script/script_handle.h"
#include "script/utility/utility_tables.h"
#include "tests/application/application_script_fixture.h"
#include "tools/data_writer/level_writer.h"
#include "tools/data_writer/physics_properties_writer.h"
#include "tools/data_writer/unit_writer.h"

namespace korvalin::test {
namespace {

const char* properties = "material asphalt 1 1 0 1000\n"
                         "drivable_surface asphalt\n"
                         "tire_type normal\n"
                         "tire_friction normal 1.0\n"
                         "actor_template falling dynamic mass 1\n"
                         "actor_template vehicle dynamic mass 1500\n"
                         "shape_template chassis mask_a 0x4 mask_b 0x1\n"
                         "shape_template wheel mask_a 0x8 mask_b 0x0\n";

const char* crate = "node root\n"
                    "actor body template=falling node=root\n"
                    "shape kind=0 params=0.5\n"
                    "mover walker\n";

const char* car = "simple_vehicle body material=asphalt chassis_shape=chassis wheel_shape=wheel "
                  "tire_type=normal\n";

class StaleHandleTest : public ApplicationScriptTest {
protected:
    void SetUp() override {
        Project project = bootable_project();
        auto& boot = project.packages[1].resources;
        for (data_writer::Resource& resource : boot) {
            if (resource.type == "physics_properties")
                resource = project_resource("physics_properties", "global",
                                            data_writer::write_physics_properties(properties));
        }
        boot.push_back(project_resource("unit", "units/crate", data_writer::unit_resource(crate)));
        boot.push_back(project_resource("unit", "units/car", data_writer::unit_resource(car)));
        boot.push_back(project_resource("level", "levels/yard",
                                        data_writer::level_resource("unit 1 units/crate\n")));
        start(project);
        register_math_tables(*environment);
        register_sjson_table(*environment);
    }
};

// Each record is taken, kept in a global, and made to go; then every call given the kept value
// must raise the error named, never crash or act.
TEST_F(StaleHandleTest, EveryTableRefusesWhatAScriptKeptOfAGoneRecord) {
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
                  "Application.release_world(w)\n"),
              "");
    const struct {
        const char* call;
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
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // What names or prints a value reads nothing through a gone one.
    const struct {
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
    EXPECT_EQ(run("Sjson.encode_json({a = actor, c = camera})\n"
                  "Script.serialize({a = level, l = lines})\n"
                  "Application.set_user_setting('stale', vehicle)\n"),
              "");
}

// The record made next at the freed record's place is a new record to scripts: the old value
// stays refused, and the new one drives only its own record.
TEST_F(StaleHandleTest, ARecordMadeWhereAGoneOneWasIsNotAnsweredForByTheOldValue) {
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
    void* old_record = record_of("old", actor_tag);
    void* old_gui = record_of("old_gui", script_type_tag::gui);
    ASSERT_EQ(run("World.destroy_unit(w, a)\n"
                  "b = World.spawn_unit(w, 'units/crate', Vector3(5, 0, 0))\n"
                  "new = Unit.actor(b, 0)\n"
                  "first = World.load_level(w, 'levels/yard')\n"
                  "World.destroy_level(w, first)\n"
                  "second = World.load_level(w, 'levels/yard')\n"
                  "World.destroy_gui(w, old_gui)\n"
                  "new_gui = World.create_screen_gui(w)\n"),
              "");
    ASSERT_EQ(record_of("new", actor_tag), old_record)
        << "the new actor took the freed one's place";
    ASSERT_EQ(record_of("new_gui", script_type_tag::gui), old_gui);
    std::string error = run("Actor.teleport_position(old, Vector3(0, 0, 9))");
    EXPECT_NE(error.find("Actor.teleport_position: argument 1 must be a live actor"),
              std::string::npos)
        << error;
    EXPECT_EQ(eval("Vector3.x(Actor.position(new))"), "5") << "the new unit's actor did not move";
    EXPECT_EQ(eval("old ~= new and first ~= second"), "true");
    EXPECT_EQ(eval("#Level.units(second)"), "1");
    EXPECT_NE(run("Level.units(first)").find("must be a level"), std::string::npos);
}

} // namespace
} // namespace korvalin::test
