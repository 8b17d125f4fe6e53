// The Application script table against a started application: facts, settings, worlds,
// packages, user settings, the time-step policy and the render queries that reach the seams.
#include "application/system_information.h"
#include "application/win32/window.h"
#include "foundation/config/config_value.h"
#include "foundation/memory/memory_globals.h"
#include "physics/physics_sdk.h"
#include "physics/physx_world.h"
#include "platform/os/url_opener.h"
#include "platform/window/desktop.h"
#include "render_objects/camera.h"
#include "renderer/render_interface.h"
#include "renderer/twins/line_object_set.h"
#include "resource/resource_package.h"
#include "script/math/math_tables.h"
#include "script/script_handle.h"
#include "script/script_temporaries.h"
#include "tests/application/application_script_fixture.h"
#include "tests/support/named_allocators.h"
#include "tests/support/temp_directory.h"
#include "tools/data_writer/animation_writer.h"
#include "tools/data_writer/level_writer.h"
#include "tools/data_writer/unit_writer.h"
#include "world/level.h"
#include "world/unit.h"
#include "world/unit_resource.h"
#include "world/world_owners.h"

#include <algorithm>
#include <array>
#include <filesystem>

namespace korvalin::test {
namespace {

using Calls = std::vector<std::string>;

Project project_with(const std::string& settings) {
    Project project = bootable_project();
    project.settings += settings + "\n";
    return project;
}

TEST_F(ApplicationScriptTest, FactsConstantsAndQuitting) {
    Application& a = start();
    EXPECT_EQ(eval("Korvalin.Application == Application and Korvalin.Window == Window"), "true");
    EXPECT_EQ(eval("{Application.platform(), Application.WIN32, Application.XB1, "
                   "Application.build(), Application.build_identifier()}"),
              "{1=win32 2=win32 3=xb1 4=release 5=20148}");
    EXPECT_EQ(eval("{Application.DEBUG_NAME, Application.DISABLE_SOUND, "
                   "Application.DISABLE_PHYSICS, Application.DISABLE_RENDERING, "
                   "Application.ENABLE_REPLAY, Application.DISABLE_APEX_CLOTH, "
                   "Application.APEX_LOD_RESOURCE_BUDGET}"),
              "{1=0 2=1 3=2 4=3 5=4 6=5 7=6}");
    EXPECT_EQ(eval("Application.sysinfo()"), system_info());
    EXPECT_EQ(eval("Application.source_platform()"), a.source_platform());
    EXPECT_EQ(eval("Application.session_id()"), std::to_string(a.options().session_id));
    EXPECT_EQ(eval("Application.screen_aspect()"), "-1");

    harness->machine.advance_seconds(0.25);
    ASSERT_TRUE(a.frame());
    EXPECT_GT(a.total_time(), 0.2);
    EXPECT_EQ(eval("Application.time_since_launch() == " + std::to_string(a.total_time())), "true");

    EXPECT_EQ(eval("Application.is_quitting()"), "false");
    EXPECT_EQ(run("Application.restart_file_log(); Application.quit()"), "");
    EXPECT_TRUE(a.is_quitting());
    EXPECT_EQ(eval("Application.is_quitting()"), "true");
}

TEST_F(ApplicationScriptTest, SettingsGiveTheScriptDataWithThePlatformBlockOverIt) {
    const struct {
        const char* settings;
        const char* expected;
    } cases[] = {
        {"", "nil"},
        {"script_data = { a = 1 b = \"x\" }", "{a=1 b=x}"},
        {"win32 = { script_data = { b = \"y\" c = true } }", "{b=y c=true}"},
        {"script_data = { a = 1 b = \"x\" d = { e = 2 } }\n"
         "win32 = { script_data = { b = \"y\" c = true } }",
         "{a=1 b=y c=true d={e=2}}"},
        {"script_data = { a = 1 }\nwin32 = { script_data = 5 }", "5"},
        {"script_data = 5\nwin32 = { script_data = { a = 1 } }", "{a=1}"},
        {"script_data = [1, 2.5, 3]", "{1=1 2=2.5 3=3}"},
        // Compiled numbers are 32-bit floats.
        {"script_data = { big = 16777217 }", "{big=16777216}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        start(project_with(c.settings));
        EXPECT_EQ(eval("Application.settings()"), c.expected);
    }
}

TEST_F(ApplicationScriptTest, NewWorldReadsItsFlagsAndTheSoundSettings) {
    Application& a = start(project_with("surface_properties = \"stone\"\n"
                                        "physx = { win32 = { step_frequency = 30 } }"));
    auto config = [&](u32 i) { return a.worlds()[i]->settings(); };

    ASSERT_EQ(run("w = Application.new_world(Application.DEBUG_NAME, 'x', "
                  "Application.DISABLE_PHYSICS)"),
              "");
    ASSERT_EQ(a.worlds().size(), 1u);
    EXPECT_EQ(eval("getmetatable(w) == World"), "true");
    WorldConfig named = config(0);
    EXPECT_EQ(named.debug_name, IdHash32("x").id);
    EXPECT_EQ(named.disable_physics, 1);
    EXPECT_EQ(named.disable_sound + named.disable_rendering + named.enable_replay, 0);
    EXPECT_EQ(named.apex_cloth, 1);
    EXPECT_EQ(named.step_frequency, 30);
    EXPECT_EQ(named.surface_properties, IdHash64("stone").id);
    EXPECT_EQ(a.worlds()[0]->physics(), nullptr);
    EXPECT_NE(a.worlds()[0]->surface_decals(), nullptr);

    // Unknown flags and values that are not numbers are passed over.
    ASSERT_EQ(run("Application.new_world(Application.APEX_LOD_RESOURCE_BUDGET, 0.5, 99, 'x', "
                  "Application.DISABLE_APEX_CLOTH, Application.ENABLE_REPLAY, "
                  "Application.DISABLE_RENDERING)"),
              "");
    WorldConfig budget = config(1);
    EXPECT_NE(a.worlds()[1]->physics(), nullptr);
    EXPECT_EQ(budget.apex_lod_resource_budget, 0.5f);
    EXPECT_EQ(budget.apex_cloth, 0);
    EXPECT_EQ(budget.enable_replay, 1);
    EXPECT_EQ(budget.disable_rendering, 1);
    EXPECT_EQ(budget.debug_name, 0u);

    // Reading the user's sound setting leaves the entry behind; set, it turns sound off.
    EXPECT_TRUE(a.user_settings()->member("sound").has_key("disabled"));
    ASSERT_EQ(run("Application.new_world()"), "");
    EXPECT_EQ(config(2).disable_sound, 0);
    ASSERT_EQ(run("Application.set_user_setting('sound', 'disabled', true); "
                  "Application.new_world()"),
              "");
    EXPECT_EQ(config(3).disable_sound, 1);

    // The settings file's word wins over the user's, but not over the flag.
    start(project_with("sound = { disabled = false }"));
    ASSERT_EQ(run("Application.set_user_setting('sound', 'disabled', true); "
                  "Application.new_world(); Application.new_world(Application.DISABLE_SOUND)"),
              "");
    EXPECT_EQ(app->worlds()[0]->settings().disable_sound, 0);
    EXPECT_EQ(app->worlds()[1]->settings().disable_sound, 1);
}

TEST_F(ApplicationScriptTest, WorldFunctionsSpawnLinkAndDestroyUnits) {
    Project project = bootable_project();
    project.packages[1].resources.push_back(project_resource(
        "unit", "units/crate",
        data_writer::unit_resource("node root\nnode lid parent=0 position=0.0,0.0,1.0\n")));
    Application& a = start(project);
    register_math_tables(*environment);
    ASSERT_EQ(run("w = Application.new_world()\n"
                  "a = World.spawn_unit(w, 'units/crate')\n"
                  "b = World.spawn_unit(w, 'units/crate', Vector3(1, 2, 3))\n"
                  "c = World.spawn_unit(w, 'units/crate', Vector3(0, 0, 1), "
                  "Quaternion.identity(), nil, false)\n"
                  "World.link_unit(w, b, a)\n"
                  "World.link_unit(w, c, 1, a, 1)"),
              "");
    World& world = *a.worlds()[0];
    ASSERT_EQ(world.unit_count(), 3u);
    Unit* b = world.unit_list()[1];
    Unit* c = world.unit_list()[2];
    EXPECT_EQ(b->link_parent_unit(), world.unit_list()[0]);
    EXPECT_EQ(c->link_parent_unit(), world.unit_list()[0]);
    EXPECT_EQ(world.linked_unit_count(), 2u);
    EXPECT_EQ(eval("#World.units(w)"), "3");
    EXPECT_EQ(eval("World.units(w)[3] == c"), "true");
    EXPECT_EQ(eval("World.can_spawn_unit(w, 'units/crate')"), "true");
    EXPECT_EQ(eval("World.can_spawn_unit(w, 'units/no')"), "false");

    ASSERT_EQ(run("World.unlink_unit(w, c); World.destroy_unit(w, b)"), "");
    EXPECT_EQ(c->link_parent_unit(), nullptr);
    EXPECT_EQ(eval("World.num_units(w)"), "2");
    EXPECT_EQ(eval("World.units(w)[2] == c"), "true");

    // Arguments are checked before anything is read.
    const struct {
        const char* call;
        const char* error;
    } refused[] = {
        {"World.destroy_unit(w, b)", "World.destroy_unit: argument 2 must be a unit of the world"},
        {"World.unlink_unit(w, 7)", "World.unlink_unit: argument 2 must be a unit of the world"},
        {"World.num_units(nil)", "World.num_units: argument 1 must be a world"},
        {"World.spawn_unit(w, 12)", "World.spawn_unit: argument 2 must be a name"},
        {"World.link_unit(w, c, 2, a)", "World.link_unit: argument 3 must be a node index"},
        {"World.link_unit(w, c, a, -1)", "World.link_unit: argument 4 must be a node index"},
        {"World.link_unit(w, c, Application.new_world())",
         "World.link_unit: argument 3 must be a unit of the world"},
    };
    for (const auto& entry : refused) {
        SCOPED_TRACE(entry.call);
        EXPECT_NE(run(entry.call).find(entry.error), std::string::npos) << run(entry.call);
    }
    EXPECT_EQ(world.unit_count(), 2u);
}

// The update functions step the world by the given time step, or the application's game step;
// the callback runs once during the animation half.
TEST_F(ApplicationScriptTest, WorldUpdateFunctionsStepTheWorldAndReadItsClocks) {
    Project project = bootable_project();
    project.packages[1].resources.push_back(
        project_resource("unit", "units/crate", data_writer::unit_resource("node root\n")));
    Application& a = start(project);
    ASSERT_EQ(
        run("w = Application.new_world()\n"
            "World.update(w, 0.5)\n"
            "World.update_animations(w, 0.25)\n"
            "World.update_scene(w, 0.25)\n"
            "calls = 0\n"
            "World.update_animations_with_callback(w, 0.125, function() calls = calls + 1 end)"),
        "");
    World& world = *a.worlds()[0];
    EXPECT_EQ(eval("World.time(w)"), "0.875");
    EXPECT_EQ(eval("World.delta_time(w)"), "0.125");
    EXPECT_EQ(eval("calls"), "1");
    EXPECT_EQ(world.current_frame(), 4u);
    EXPECT_EQ(world.scene_step_delta(), 0.25f);

    ASSERT_EQ(run("World.update(w)"), "");
    EXPECT_EQ(world.step_delta(), a.game_dt());

    ASSERT_EQ(run("u = World.spawn_unit(w, 'units/crate')"), "");
    Unit* unit = world.unit_list()[0];
    unit->graph().locals[0].position = {0, 0, 2};
    unit->graph().mark_dirty(0);
    ASSERT_EQ(run("World.update_unit(w, u)"), "");
    EXPECT_EQ(unit->graph().worlds[0].m[3][2], 2.0f);

    const struct {
        const char* call;
        const char* error;
    } refused[] = {
        {"World.update(w, 'fast')", "World.update: argument 2 must be a time step"},
        {"World.time(7)", "World.time: argument 1 must be a world"},
        {"World.update_animations_with_callback(w, 0.1, 3)",
         "World.update_animations_with_callback: argument 3 must be a function"},
        {"World.update_unit(w, 5)", "World.update_unit: argument 2 must be a unit of the world"},
    };
    for (const auto& entry : refused) {
        SCOPED_TRACE(entry.call);
        EXPECT_NE(run(entry.call).find(entry.error), std::string::npos) << run(entry.call);
    }
}

// Levels load by name at a pose, optionally filtered by object sets, are listed in load order and
// go with destroy_level; a destroyed level is no longer one of the world's.
TEST_F(ApplicationScriptTest, WorldLevelFunctionsLoadListAndDestroyLevels) {
    Project project = bootable_project();
    auto& resources = project.packages[1].resources;
    resources.push_back(
        project_resource("unit", "units/crate", data_writer::unit_resource("node root\n")));
    resources.push_back(project_resource(
        "level", "levels/yard",
        data_writer::level_resource("object_set walls\nunit 1 units/crate sets=walls\n"
                                    "unit 2 units/crate position=0,0,1\n")));
    Application& a = start(project);
    register_math_tables(*environment);
    ASSERT_EQ(run("w = Application.new_world()\n"
                  "a = World.load_level(w, 'levels/yard', Vector3(5, 0, 0), nil, nil, 'first')\n"
                  "b = World.load_level_with_object_sets(w, 'levels/yard', {'roofs'}, "
                  "Vector3(0, 7, 0))"),
              "");
    World& world = *a.worlds()[0];
    EXPECT_EQ(eval("World.num_levels(w)"), "2");
    EXPECT_EQ(eval("World.levels(w)[1] == a and World.levels(w)[2] == b"), "true");
    ASSERT_EQ(world.level_list().size(), 2u);
    EXPECT_EQ(world.level_list()[0]->name, IdHash64("first").id);
    EXPECT_EQ(world.level_list()[0]->pose.m[3][0], 5.0f);
    EXPECT_EQ(world.level_list()[1]->pose.m[3][1], 7.0f);
    // Two units and a prototype unit, then the filtered level's unit in no set and its prototype.
    EXPECT_EQ(world.unit_count(), 5u);
    EXPECT_EQ(world.level_list()[1]->unit_by_index(0), nullptr);

    ASSERT_EQ(run("World.destroy_level(w, a)"), "");
    EXPECT_EQ(eval("World.num_levels(w)"), "1");
    EXPECT_EQ(world.unit_count(), 2u);

    const struct {
        const char* call;
        const char* error;
    } refused[] = {
        {"World.destroy_level(w, a)",
         "World.destroy_level: argument 2 must be a level of the world"},
        {"World.load_level(w, 'levels/none')", "World.load_level: level"},
        {"World.load_level_with_object_sets(w, 'levels/yard', 3)",
         "argument 3 must be an array of object set names"},
    };
    for (const auto& entry : refused) {
        SCOPED_TRACE(entry.call);
        EXPECT_NE(run(entry.call).find(entry.error), std::string::npos) << run(entry.call);
    }
}

TEST_F(ApplicationScriptTest, WorldsKeepOneUserdataAndTheMainWorldIsTheLastRendered) {
    Application& a = start();
    ASSERT_EQ(run("a = Application.new_world(); b = Application.new_world()"), "");
    EXPECT_EQ(eval("Application.worlds()[1] == a and Application.worlds()[2] == b"), "true");
    // Neither rendered nor holding units: no world qualifies.
    EXPECT_EQ(eval("select('#', Application.main_world())"), "0");

    MeshGeometry nothing(default_allocator());
    Unit* unit =
        a.worlds()[1]->spawn_unit_from_resource(&nothing, nullptr, nullptr, 0, nullptr, false);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(eval("Application.main_world() == b"), "true");

    harness->machine.advance_seconds(0.5);
    ASSERT_TRUE(a.frame());
    ASSERT_EQ(run("Application.render_world(a)"), "");
    EXPECT_EQ(eval("Application.main_world() == a"), "true");
    a.worlds()[1]->destroy_unit(unit);

    // A released world is gone for every holder of its userdata: the second release and the
    // render calls find no world (the address sanitiser sees any use of the released one).
    u32 scatter_systems = allocators_named("brush_system");
    ASSERT_EQ(run("local held = Application.worlds()[1]\n"
                  "Application.release_world(a)\n"
                  "Application.release_world(held)\n"
                  "Application.update_render_world(a)\n"
                  "Application.render_world(held)"),
              "");
    EXPECT_EQ(allocators_named("brush_system"), scatter_systems - 1);
    EXPECT_EQ(eval("#Application.worlds() == 1 and Application.worlds()[1] == b"), "true");
}

// A script can change a userdata's metatable, the registry's tables and what it pairs: an
// engine object is whatever the application still holds, never what a userdata claims.
TEST_F(ApplicationScriptTest, ForgedAndStaleUserdataAreNoObject) {
    Project project = bootable_project();
    project.packages.push_back({"extra", {project_resource("texture", "a")}});
    start(project);
    ASSERT_EQ(run("w = Application.new_world(); p = Application.resource_package('extra')\n"
                  "debug.setmetatable(p, World)\n"
                  "tiny = debug.setmetatable(newproxy(), World)"),
              "");
    for (const char* forged : {"p", "tiny", "io.stdout"}) {
        SCOPED_TRACE(forged);
        if (std::string(forged) == "io.stdout") {
            ASSERT_EQ(run("debug.setmetatable(io.stdout, World)"), "");
        }
        ASSERT_EQ(run(std::string("Application.update_render_world(") + forged + ")\n" +
                      "Application.release_world(" + forged + ")"),
                  "");
        EXPECT_EQ(app->worlds().size(), 1u);
    }

    // The pairing table replaced: the released world's userdata is not cleared, yet reads as
    // no world.
    ASSERT_EQ(run("debug.getregistry()['korvalin.script_objects'] = {}\n"
                  "Application.release_world(w)"),
              "");
    EXPECT_TRUE(app->worlds().empty());
    ASSERT_EQ(run("Application.update_render_world(w)"), "");

    // The kind's table replaced by a number: new userdata get no metatable, nothing breaks.
    ASSERT_EQ(run("debug.getregistry().World = 5; x = Application.new_world()"), "");
    EXPECT_EQ(eval("getmetatable(x)"), "nil");
    EXPECT_EQ(app->worlds().size(), 1u);
}

// A camera on node 1 of a two-node graph whose poses the test moves, set as the script's global
// "camera" by its handle, as Unit.camera hands it out.
struct PosedScriptCamera {
    explicit PosedScriptCamera(lua_State* L) {
        graph.node_count = 2;
        graph.worlds = poses;
        camera.node = 1;
        camera.link_to(&graph, nullptr);
        push_script_record(L, &camera);
        lua_setglobal(L, "camera");
    }
    Matrix4x4 poses[2] = {Matrix4x4::identity(), Matrix4x4::identity()};
    NodePoses graph;
    Camera camera{default_allocator()};
};

TEST_F(ApplicationScriptTest, RenderingAWorldStampsItAndHandsTheCameraPoseToPhysics) {
    Application& a = start();
    ASSERT_EQ(run("w = Application.new_world()"), "");
    World& world = *a.worlds()[0];
    auto* physics = static_cast<PhysxWorld*>(world.physics());
    ASSERT_NE(physics, nullptr);
    PosedScriptCamera posed(L);
    posed.camera.world = world.record_owners();
    Matrix4x4* poses = posed.poses;
    poses[1].m[3][0] = 7.0f;
    posed.camera.projection.near_range = 0.1f;
    posed.camera.projection.z_max = 8.0f;
    set_global("unit", reinterpret_cast<void*>(uintptr_t(0x20001)));
    harness->machine.advance_seconds(0.5);
    ASSERT_TRUE(a.frame());

    // The render time catches up with the world's time.
    world.set_elapsed_time(2.5f);
    ASSERT_EQ(run("Application.render_world(w, camera, nil, nil)"), "");
    EXPECT_EQ(world.render_elapsed_time(), 2.5f);
    EXPECT_EQ(world.render_step_delta(), 2.5f);
    EXPECT_EQ(world.last_rendered_at(), a.total_time());
    EXPECT_EQ(world.rendered_width(), 1280.0f);
    EXPECT_EQ(world.rendered_height(), 720.0f);
    EXPECT_EQ(physics->debug_draw_pose().m[3][0], 7.0f);

    // A unit in the camera's place is no camera: the pose stays as it was.
    poses[1].m[3][0] = 9.0f;
    ASSERT_EQ(run("Application.render_world(w, unit, nil, nil)"), "");
    EXPECT_EQ(physics->debug_draw_pose().m[3][0], 7.0f);
    world.set_elapsed_time(3.0f);
    ASSERT_EQ(run("Application.update_render_world(w)"), "");
    EXPECT_EQ(world.render_elapsed_time(), 3.0f);
    EXPECT_EQ(world.render_step_delta(), 0.5f);

    // A shading environment of the world is drawn with; one destroyed since is refused by name.
    ASSERT_EQ(run("shading = World.create_shading_environment(w, 'none')\n"
                  "Application.render_world(w, camera, nil, shading)\n"
                  "World.destroy_shading_environment(w, shading)\n"),
              "");
    std::string error = run("Application.render_world(w, camera, nil, shading)");
    EXPECT_NE(error.find("Application.render_world: argument 4 must be a live shading environment"),
              std::string::npos)
        << error;
}

// World.debug_camera_pose gives the pose of the camera the world was last rendered with, whether
// the world has physics or not.
TEST_F(ApplicationScriptTest, RenderingAWorldKeepsItsCameraPoseForDebugging) {
    Application& a = start();
    ASSERT_EQ(
        run("w = Application.new_world()\n"
            "bare = Application.new_world(Application.DISABLE_PHYSICS)\n"
            "function pose_of(world)\n"
            "  local m, t = World.debug_camera_pose(world), {}\n"
            "  for r = 1, 4 do for c = 1, 4 do t[#t + 1] = Matrix4x4.element(m, r, c) end end\n"
            "  return table.concat(t, ' ')\n"
            "end"),
        "");
    ASSERT_EQ(a.worlds()[1]->physics(), nullptr);
    const std::string identity = "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1";
    EXPECT_EQ(eval("pose_of(w)"), identity);

    // A quarter turn about z, away from the origin.
    PosedScriptCamera posed(L);
    Matrix4x4* poses = posed.poses;
    poses[1].m[0][0] = 0.0f;
    poses[1].m[0][1] = 1.0f;
    poses[1].m[1][0] = -1.0f;
    poses[1].m[1][1] = 0.0f;
    poses[1].m[3][0] = 3.0f;
    poses[1].m[3][1] = -4.0f;
    poses[1].m[3][2] = 5.0f;
    set_global("unit", reinterpret_cast<void*>(uintptr_t(0x20001)));

    // The camera belongs to the world drawn, as a unit's camera does.
    for (const char* world : {"bare", "w"}) {
        SCOPED_TRACE(world);
        posed.camera.world = a.worlds()[world[0] == 'w' ? 0 : 1]->record_owners();
        ASSERT_EQ(run(std::string("Application.render_world(") + world + ", camera, nil, nil)"),
                  "");
        EXPECT_EQ(eval(std::string("pose_of(") + world + ")"), "0 1 0 0 -1 0 0 0 0 0 1 0 3 -4 5 1");
    }
    // The camera moved since: the next render keeps where it is now.
    poses[1].m[3][0] = 8.0f;
    ASSERT_EQ(run("Application.render_world(w, camera, nil, nil)"), "");
    EXPECT_EQ(eval("pose_of(w)"), "0 1 0 0 -1 0 0 0 0 0 1 0 8 -4 5 1");
    // Rendered without a camera, or with a unit in its place: the pose stays.
    poses[1].m[3][0] = 9.0f;
    ASSERT_EQ(run("Application.render_world(w, nil, nil, nil)\n"
                  "Application.render_world(w, unit, nil, nil)"),
              "");
    EXPECT_EQ(eval("pose_of(w)"), "0 1 0 0 -1 0 0 0 0 0 1 0 8 -4 5 1");
}

TEST_F(ApplicationScriptTest, ResourcePackagesComeFromTheDataAndGoWhenReleased) {
    Project project = bootable_project();
    project.packages.push_back(
        {"extra", {project_resource("texture", "a"), project_resource("texture", "b")}});
    for (DataForm form : {DataForm::unpacked, DataForm::bundles}) {
        SCOPED_TRACE(form == DataForm::unpacked ? "unpacked" : "bundles");
        Application& a = start(project, form);
        u32 before = a.services().packages->size();
        u64 blocks = packages.live_blocks;
        ASSERT_EQ(run("p = Application.resource_package('extra')"), "");
        ASSERT_EQ(a.services().packages->size(), before + 1);
        ResourcePackage* package = a.services().packages->back();
        ASSERT_EQ(package->parts().size(), 1u);
        const Array<PackageEntry>& entries = package->parts()[0]->entries();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].type, IdHash64("texture").id);
        EXPECT_EQ(eval("getmetatable(p) == ResourcePackage"), "true");

        ASSERT_EQ(run("Application.release_resource_package(p)\n"
                      "Application.release_resource_package(p)"),
                  "");
        EXPECT_EQ(a.services().packages->size(), before);
        EXPECT_LE(packages.live_blocks, blocks + 1); // the list of script packages may grow

        // A name that is not text gives an empty package; what the script keeps goes with the
        // tables.
        ASSERT_EQ(run("kept = Application.resource_package(7)"), "");
        EXPECT_TRUE(a.services().packages->back()->parts().empty());
        ASSERT_EQ(run("Application.resource_package('extra')"), "");
        // Finalizers run when the state closes, after the packages the tables kept are gone:
        // those read as released, and no new package is made.
        ASSERT_EQ(run("local closing = newproxy(true)\n"
                      "getmetatable(closing).__gc = function()\n"
                      "    Application.release_resource_package(kept)\n"
                      "    made_late = Application.resource_package('extra')\n"
                      "end\n"
                      "keep_until_close = closing"),
                  "");
        stop();
        EXPECT_EQ(packages.live_blocks, 0u);
    }
}

TEST_F(ApplicationScriptTest, GetAnimationGivesLoadedAnimationsOnly) {
    Project project = bootable_project();
    project.packages[1].resources.push_back(
        project_resource("animation", "walk", data_writer::write_animation("length 1\n")));
    project.packages[1].resources.push_back({"animation", "lost", {}}); // listed, no data
    // Refused by the type's load: left missing, as the default applies.
    project.packages[1].resources.push_back(project_resource("animation", "damaged", "curves"));
    start(project);
    EXPECT_EQ(eval("type(Application.get_animation('walk'))"), "userdata");
    EXPECT_EQ(eval("Application.get_animation('lost')"), "nil")
        << "the missing mark is no animation";
    EXPECT_EQ(eval("Application.get_animation('never_listed')"), "nil");
    EXPECT_EQ(eval("Application.get_animation('damaged')"), "nil");
}

TEST_F(ApplicationScriptTest, PropertyPreferenceOrderTakesTheFirstTenNames) {
    Application& a = start();
    ASSERT_EQ(run("Application.set_resource_property_preference_order('p1', 'p2', 'p3', 'p4', "
                  "'p5', 'p6', 'p7', 'p8', 'p9', 'p10', 'p11', 'p12')"),
              "");
    const Array<u64>& order = a.property_preference_order();
    ASSERT_EQ(order.size(), 10u);
    for (u32 i = 0; i < 10; ++i) {
        std::string name = "p";
        name += std::to_string(i + 1); // g++ 12 warns falsely (-Wrestrict) on "p" + ...
        EXPECT_EQ(order[i], IdHash64(name.c_str()).id);
    }
}

class ApplicationUserSettingsTest : public ApplicationScriptTest {
protected:
    TempDirectory data;
    ScopedEnvironmentVariable data_home{"XDG_DATA_HOME", data.path().c_str()};
    std::string file = data / "Korvalin Test/user.ini";
    Project project = project_with("win32 = { user_settings = \"%APPDATA%/Korvalin Test/user.ini\" "
                                   "renderer = { aspect_ratio = 1.5 } }");
};

TEST_F(ApplicationUserSettingsTest, KeyPathsMakeWhatTheyPassAndSettingReplaces) {
    Application& a = start(project);
    EXPECT_EQ(eval("Application.user_setting('a', 'b')"), "nil");
    ASSERT_EQ(a.user_settings()->member("a").kind(), ConfigKind::object);
    EXPECT_TRUE(a.user_settings()->member("a").has_key("b"));

    ASSERT_EQ(run("Application.set_user_setting('list', 3, 'x')\n"
                  "Application.set_win32_user_setting('t', { k = 1, m = { 2, 3 } })\n"
                  "Application.set_user_setting('t', { j = 2 })\n"
                  "Application.set_user_setting('a', 'b', 4.5)"),
              "");
    EXPECT_EQ(eval("Application.user_setting('list')"), "{3=x}");
    EXPECT_EQ(a.user_settings()->member("list").size(), 3u);
    EXPECT_EQ(eval("Application.win32_user_setting('t')"), "{j=2}");
    EXPECT_EQ(eval("Application.user_setting('a')"), "{b=4.5}");

    // Indices out of range are script errors, and the tree stays as it was.
    for (const char* call :
         {"Application.user_setting('list', 0)", "Application.user_setting('list', -1)",
          "Application.set_user_setting('list', 65537, 1)",
          "Application.set_user_setting('list', 1e300, 1)",
          "Application.user_setting('list', 0/0)"}) {
        SCOPED_TRACE(call);
        EXPECT_NE(run(call).find("an index counts from 1 to 65536"), std::string::npos);
    }
    EXPECT_EQ(a.user_settings()->member("list").size(), 3u);

    ASSERT_EQ(run("Application.save_user_settings()"), "");
    std::string saved = read_whole_file(file);
    EXPECT_NE(saved.find("j = 2"), std::string::npos) << saved;
    EXPECT_EQ(eval("Application.user_settings_load_error()"), "false");
}

TEST_F(ApplicationUserSettingsTest, ApplyingSetsTheAspectRatioAndReachesTheRenderer) {
    std::filesystem::create_directories(data / "Korvalin Test");
    write_whole_file(file, "aspect_ratio = ");
    // Rendering on: what reaches the renderer shows in the device's journal.
    Application& a = start(project, DataForm::unpacked, {});
    EXPECT_EQ(eval("Application.user_settings_load_error()"), "true");

    // The renderer switches the display, then loads its configuration again through resource
    // contexts of its own.
    RecordingRenderDevice& device = *harness->machine.render_device;
    a.services().render_interface->flush();
    device.take();
    ASSERT_EQ(run("Application.apply_user_settings()"), "");
    a.services().render_interface->flush();
    Calls calls = device.take();
    auto vsync = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
        return call.rfind("set_vsync", 0) == 0;
    });
    ASSERT_NE(vsync, calls.end());
    EXPECT_NE(std::find(vsync, calls.end(), "new_resource_context"), calls.end());
    EXPECT_EQ(eval("Application.screen_aspect()"), "1.5");
    ASSERT_EQ(run("Application.set_user_setting('aspect_ratio', 2)\n"
                  "Application.apply_win32_user_settings()"),
              "");
    EXPECT_EQ(a.aspect_ratio(), 2.0f);
    // The broken file is replaced by what the tree holds.
    ASSERT_EQ(run("Application.save_win32_user_settings()"), "");
    EXPECT_NE(read_whole_file(file).find("aspect_ratio = 2\n"), std::string::npos);
}

TEST_F(ApplicationScriptTest, TimeStepPolicyWordsTakeTheNumbersAfterThem) {
    Application& a = start();
    TimeStepPolicy& policy = a.time_step_policy();
    ASSERT_EQ(run("Application.set_time_step_policy('fixed', 60, 'smoothing', 11, 2, 0.1, "
                  "'throttle', 30)"),
              "");
    EXPECT_EQ(policy.fixed, 1u);
    EXPECT_EQ(policy.frequency, 60u);
    EXPECT_TRUE(policy.smoothing);
    EXPECT_EQ(policy.smoothing_frames, 11u);
    EXPECT_EQ(policy.smoothing_outliers, 2);
    EXPECT_EQ(policy.smoothing_factor, 0.1f);
    EXPECT_EQ(policy.throttle, 30u);

    ASSERT_EQ(run("Application.set_time_step_policy('no_smoothing', 'no_throttle', 'variable', "
                  "'debt_payback', 5, 'external_step_range', 0.01, 0.5, "
                  "'external_multiplier', 2, 'system_step_range', 0.02, 0.3, "
                  "'jump', 1.5, 'jump', 0.25)"),
              "");
    EXPECT_FALSE(policy.smoothing);
    EXPECT_EQ(policy.throttle, 0u);
    EXPECT_EQ(policy.fixed, 0u);
    EXPECT_EQ(policy.debt_payback_frames, 5u);
    EXPECT_EQ(policy.external_step_min, 0.01f);
    EXPECT_EQ(policy.external_step_max, 0.5f);
    EXPECT_EQ(policy.external_multiplier, 2.0f);
    EXPECT_EQ(policy.system_step_min, 0.02f);
    EXPECT_EQ(policy.system_step_max, 0.3f);
    EXPECT_EQ(policy.jump, 1.75f);

    // An unknown word's numbers are skipped; a word missing its number reads 0 for it; numeric
    // text is a word, not a number.
    policy.set_smoothing(11, 2, 0.1f);
    policy.step(0.016f);
    ASSERT_GT(policy.history_count, 0u);
    ASSERT_EQ(run("Application.set_time_step_policy('bogus', 1, 2, 'throttle', 20, 99, "
                  "'60', 'clear_history', 'debt_payback')"),
              "");
    EXPECT_EQ(policy.throttle, 20u);
    EXPECT_EQ(policy.history_count, 0u);
    EXPECT_EQ(policy.debt_payback_frames, 0u);
}

TEST_F(ApplicationScriptTest, DisplayModesListEveryOutputsSizesAdapterByAdapter) {
    // The first output lists 1920 x 1080 at two refresh rates in a row, and 1280 x 720 again
    // after another size; the second adapter has no output.
    window::Desktop fake;
    fake.adapters.push_back(
        {"first",
         {{"left",
           {0, 0, 1920, 1080},
           {{1280, 720, 60, 1}, {1920, 1080, 60, 1}, {1920, 1080, 59, 1}, {1280, 720, 50, 1}}},
          {"right", {1920, 0, 3200, 1024}, {{1280, 1024, 60, 1}}}}});
    fake.adapters.push_back({"second", {}});
    fake.adapters.push_back(
        {"third", {{"only", {3200, 0, 5760, 1440}, {{2560, 1440, 144, 1}, {1024, 768, 60, 1}}}}});
    window::set_desktop(&fake);
    start();
    EXPECT_EQ(eval("#Application.enum_display_modes()"), "0") << "no adapters without rendering";
    Application& app = start(bootable_project(), DataForm::unpacked, {});

    std::string error = run("modes = Application.enum_display_modes()");
    window::set_desktop(nullptr);
    ASSERT_EQ(error, "");
    lua_getglobal(L, "modes");
    std::vector<std::array<f32, 3>> modes;
    for (i32 i = 1; i <= i32(lua_objlen(L, -1)); ++i) {
        lua_rawgeti(L, -1, i);
        const auto* mode = static_cast<const TempVector3*>(lua_touserdata(L, -1));
        modes.push_back(mode ? std::array<f32, 3>{mode->x, mode->y, mode->z}
                             : std::array<f32, 3>{-1, -1, -1});
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    // The renderer lists the graphics layer's adapters, adapter n with the desktop adapter n's
    // outputs: as many of the fake's adapters as the machine's back end has (one under lavapipe).
    const std::vector<std::array<f32, 3>> by_adapter[] = {
        {{1280, 720, 0}, {1920, 1080, 0}, {1280, 720, 0}, {1280, 1024, 1}},
        {},
        {{2560, 1440, 0}, {1024, 768, 0}}};
    u32 listed = app.services().render_interface->display_adapters().size();
    ASSERT_GE(listed, 1u);
    std::vector<std::array<f32, 3>> expected;
    for (u32 a = 0; a < listed && a < 3; ++a)
        expected.insert(expected.end(), by_adapter[a].begin(), by_adapter[a].end());
    EXPECT_EQ(modes, expected);
}

bool open_url_was_called = false;
std::string opened_url;
bool record_url(const char* url) {
    open_url_was_called = true;
    opened_url = url;
    return true;
}

// Every frame a script lets the GPU lag is a GPU fence the renderer keeps: only a whole number
// from -1 (no limit) to the renderer's maximum is taken, never a text that reads as one.
TEST_F(ApplicationScriptTest, FrameStackingTakesOnlyAWholeNumberInTheRenderersRange) {
    // Rendering on: a count taken as it came would size the renderer's fence ring.
    start(bootable_project(), DataForm::unpacked, {});
    for (const char* frames : {"-1", "0", "2", "16"})
        EXPECT_EQ(run(std::string("Application.set_max_frame_stacking(") + frames + ")"), "")
            << frames;
    for (const char* frames : {"17", "2^31 - 1", "2^32 + 2", "-2", "-2^31 - 1", "1.5", "-0.5",
                               "0/0", "1/0", "'2'", "'0x10'", "nil", "{}", "true", ""}) {
        std::string error = run(std::string("Application.set_max_frame_stacking(") + frames + ")");
        EXPECT_NE(error.find("Application.set_max_frame_stacking: the frame count must be a whole "
                             "number from -1 (no limit) to 16."),
                  std::string::npos)
            << frames << ": " << error;
    }
}

TEST_F(ApplicationScriptTest, DataStoreRenderQueriesAndViewportsReachTheirServices) {
    Application& a = start();
    ASSERT_EQ(run("Application.set_data('level', 3, 'name', 'cave')"), "");
    EXPECT_EQ(eval("{Application.get_data('level', 3, 'name'), Application.has_data('level'), "
                   "Application.has_data('other')}"),
              "{1=cave 2=true 3=false}");

    EXPECT_EQ(eval("Application.render_config('settings', 'no_such_setting')"), "nil");
    EXPECT_EQ(eval("{Application.render_caps('a', 'b')}"), "{1=false 2=false}");
    EXPECT_EQ(eval("{Application.back_buffer_size()}"), "{1=1280 2=720}");
    EXPECT_EQ(eval("{Application.resolution()}"), "{1=1280 2=720}");

    ASSERT_EQ(run("Application.set_max_frame_stacking(2)\n"
                  // Both names take a setting without rendering (which leaves the configuration
                  // untouched).
                  "Application.set_render_setting('bloom', 1)\n"
                  "Application.set_renderer_setting('fog', 'on')\n"
                  "Application.set_render_setting('fog', true)\n"
                  "w = Application.new_world()\n"
                  "v = Application.create_viewport(w, 'velmor_debug')\n"
                  "Viewport.set_rect(v, 0.5, 0, 0.5, 1)\n"
                  // One function for both tables, reading the store of what it is given.
                  "assert(Viewport.get_data == Camera.get_data)\n"
                  "Viewport.set_data(v, 'mode', 'split')\n"
                  "assert(Camera.get_data(v, 'mode') == 'split')\n"
                  "assert(Viewport.has_data(v, 'mode') and not Viewport.has_data(v, 'other'))\n"
                  "Application.destroy_viewport(w, v)"),
              "");
    EXPECT_EQ(eval("type(v)"), "userdata");
    EXPECT_EQ(a.worlds().size(), 1u);
    EXPECT_TRUE(a.worlds()[0]->viewport_list().empty());
    EXPECT_NE(run("Application.create_viewport(w, 'default')")
                  .find("there is no viewport template 'default'"),
              std::string::npos);
    EXPECT_TRUE(a.worlds()[0]->viewport_list().empty());
    EXPECT_NE(run("Viewport.set_rect(v, 0, 0, 1, 1)").find("is not a viewport"), std::string::npos);
    // A world released with a viewport still in it frees it after its render side is gone.
    ASSERT_EQ(run("Application.create_viewport(w, 'velmor_debug')\n"
                  "Application.release_world(w)"),
              "");
    EXPECT_TRUE(a.worlds().empty());

    os::UrlOpener previous = os::set_url_opener(record_url);
    ASSERT_EQ(run("Application.open_url_in_browser('file:///etc/passwd')"), "");
    EXPECT_FALSE(open_url_was_called);
    ASSERT_EQ(run("Application.open_url_in_browser('https://example.org/')"), "");
    EXPECT_EQ(opened_url, "https://example.org/");
    os::set_url_opener(previous);
}

} // namespace
} // namespace korvalin::test
