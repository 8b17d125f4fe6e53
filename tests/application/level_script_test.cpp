// The Level, LevelResource and DynamicData script tables against a started application whose
// packages hold levels and units made by the data writer.
#include "ai/navigation_mesh.h"
#include "foundation/text/id_hash.h"
#include "script/math/math_tables.h"
#include "script/script_handle.h"
#include "script/script_type_tag.h"
#include "tests/application/application_script_fixture.h"
#include "tests/support/log_capture.h"
#include "tools/data_writer/level_writer.h"
#include "tools/data_writer/unit_writer.h"
#include "world/level.h"
#include "world/world.h"

#include <cstdio>

namespace korvalin::test {
namespace {

// Bytes as hex, a blank after each word, as the unit writer reads them.
std::string hex_words(const u8* bytes, u32 size) {
    std::string hex;
    for (u32 i = 0; i < size; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02x", bytes[i]);
        hex += byte;
        if (i % 4 == 3)
            hex += ' ';
    }
    return hex;
}

// The script data bytes of a unit resource: speed = 6 and a table stats = {level = 1}.
std::string crate_script_data() {
    ScriptDataStore store(default_allocator());
    store.allocate(8);
    store.write_word(0, -1);
    f32 speed = 6.0f, level = 1.0f;
    i32 empty = -1;
    store.set_record(0, IdHash32("speed").id, 2, 4, &speed);
    u8* stats = store.set_record(0, IdHash32("stats").id, ScriptDataStore::nested_kind, 4, &empty);
    store.set_record(u32(stats - store.data()), IdHash32("level").id, 2, 4, &level);
    return hex_words(store.data(), store.size());
}

// Four crate records (the last a background unit), two nested levels, a flow graph whose event
// "go" copies speed into copied, level data, a spline, two volumes of one name and a navigation
// mesh of two unit squares side by side.
const char* yard_text = R"(
object_set walls
object_set roofs
unit 1 units/crate position=1,2,3 rotation=0,0,1,0 sets=walls
unit 2 units/crate sets=walls,roofs
unit_data speed float 9
unit_data stats.level float 3
unit_data label string x
unit 3 units/other
unit 4 units/crate
background 1
data title string The yard
data inner.depth float 2
spline path points=0,0,0,1,0,0,1,1,0
nested 1 levels/inner
nested 2 levels/inner position=0,0,5
volume zone min=-1,-1,0 max=1,1,2 polygon=-1,-1,1,-1,1,1,-1,1 triangle=1:0,1,2 triangle=1:0,2,3
volume zone position=4,0,0 min=-1,-1,0 max=1,1,2 polygon=-1,-1,1,-1,1,1,-1,1 triangle=1:0,1,2
flow
variable label string abc room=8
variable speed number 1.5
variable copied number 0
event go 1
node copy words=$speed,$copied
node event words=state list=0
end
navigation
grid 2 1
end
)";

class LevelScriptTest : public ApplicationScriptTest {
protected:
    // A world w holding the yard at (10, 0, 0) as level l.
    Application& start_yard() {
        Project project = bootable_project();
        auto& resources = project.packages[1].resources;
        resources.push_back(project_resource(
            "unit", "units/crate",
            data_writer::unit_resource("node root\nscript_data " + crate_script_data() + "\n")));
        resources.push_back(
            project_resource("unit", "units/other", data_writer::unit_resource("node root\n")));
        resources.push_back(
            project_resource("level", "levels/yard", data_writer::level_resource(yard_text)));
        resources.push_back(project_resource("level", "levels/inner",
                                             data_writer::level_resource("unit 1 units/crate\n")));
        // Laid out by hand on purpose: one polygon whose vertices are not there.
        resources.push_back(project_resource(
            "level", "levels/broken",
            data_writer::level_resource("navigation 01000000 00000000 00000000 "
                                        "000001000200ffffffffffff ffffffffffffffffffffffff\n")));
        Application& a = start(project);
        register_math_tables(*environment);
        EXPECT_EQ(run("w = Application.new_world()\n"
                      "l = World.load_level(w, 'levels/yard', Vector3(10, 0, 0))"),
                  "");
        return a;
    }

    // The first refused call's message, for a table of calls.
    void expect_refused(const char* call, const char* error) {
        SCOPED_TRACE(call);
        std::string message = run(call);
        EXPECT_NE(message.find(error), std::string::npos) << message;
    }
};

TEST_F(LevelScriptTest, FlowDataAndSplinesOfAPlacedLevel) {
    start_yard();
    // Variables by type; an absent one is nothing, and a string longer than its room is cut.
    EXPECT_EQ(eval("{Level.flow_variable(l, 'speed'), Level.flow_variable(l, 'label'), "
                   "select('#', Level.flow_variable(l, 'none'))}"),
              "{1=1.5 2=abc 3=0}");
    ASSERT_EQ(run("Level.set_flow_variable(l, 'speed', 4)\n"
                  "Level.set_flow_variable(l, 'label', 'abcdefghijk')\n"
                  "Level.set_flow_variable(l, 'none', 1)\n"
                  "Level.trigger_event(l, 'go')"),
              "");
    EXPECT_EQ(eval("{Level.flow_variable(l, 'copied'), Level.flow_variable(l, 'label')}"),
              "{1=4 2=abcdefg}");

    // The level data read at placing (an entry inside a table the data has not made is not
    // stored), and the script's own values beside it.
    ASSERT_EQ(run("Level.set_data(l, 'inner', 'mine', {1, 2})"), "");
    EXPECT_EQ(eval("{Level.get_data(l, 'title'), Level.get_data(l, 'inner', 'depth'), "
                   "Level.get_data(l, 'inner', 'mine'), Level.has_data(l, 'inner'), "
                   "Level.has_data(l, 'nothing')}"),
              "{1=The yard 3={1=1 2=2} 4=true 5=false}");

    // Spline points stay in the level's space; absent splines are empty arrays.
    EXPECT_EQ(eval("Level.num_splines(l)"), "1");
    EXPECT_EQ(eval("{#Level.spline(l, 'path'), Vector3.x(Level.spline(l, 'path')[2]), "
                   "#Level.spline(l, 'none'), #Level.spline_by_index(l, 0), "
                   "#Level.spline_by_index(l, 1), #Level.spline_by_index(l, -1)}"),
              "{1=3 2=1 3=0 4=3 5=0 6=0}");
}

TEST_F(LevelScriptTest, UnitsBySlotAndNestedLevels) {
    Application& a = start_yard();
    World& world = *a.worlds()[0];
    Level& level = *world.level_list()[0];
    // Slots 0 to 2 are placed; the background unit waits for spawn_background.
    EXPECT_EQ(eval("#Level.units(l)"), "3");
    ASSERT_EQ(run("u = Level.unit_by_index(l, 1)\n"
                  "World.destroy_unit(w, Level.unit_by_index(l, 0))\n"
                  "Level.spawn_background(l)"),
              "");
    EXPECT_EQ(eval("{#Level.units(l), Level.units(l)[1] == u, Level.unit_index(l, u), "
                   "Level.units(l)[3] == Level.unit_by_index(l, 3)}"),
              "{1=3 2=true 3=1 4=true}");
    EXPECT_EQ(eval("{select('#', Level.unit_by_index(l, 0)), "
                   "select('#', Level.unit_by_index(l, 4)), "
                   "select('#', Level.unit_index(l, World.spawn_unit(w, 'units/crate')))}"),
              "{1=0 2=0 3=0}");
    ASSERT_NE(level.unit_by_index(3), nullptr);

    // Entries past the nested levels of a given table stay.
    ASSERT_EQ(level.nested_levels.size(), 2u);
    EXPECT_EQ(eval("Level.num_nested_levels(l)"), "2");
    ASSERT_EQ(run("t = {'a', 'b', 'c', 'd', 'e'}\n"
                  "r = Level.nested_levels(l, t)\n"
                  "n = Level.nested_levels(l)"),
              "");
    EXPECT_EQ(eval("{r == t, #n, t[1] == n[1], t[2] == n[2], t[3], t[4], t[5]}"),
              "{1=true 2=2 3=true 4=true 5=c 6=d 7=e}");
    // A nested level is a level of the table too.
    EXPECT_EQ(eval("#Level.units(n[2])"), "1");
}

TEST_F(LevelScriptTest, VolumesAnswerInWorldSpace) {
    start_yard();
    EXPECT_EQ(eval("{Level.has_volume(l, 'zone'), Level.has_volume(l, 'none'), "
                   "Level.is_point_inside_volume(l, 'zone', Vector3(14.5, 0, 1)), "
                   "Level.is_point_inside_volume(l, 'zone', Vector3Box(Vector3(12, 0, 1))), "
                   "Level.is_point_inside_volume(l, 'zone', Vector3(0, 0, 1))}"),
              "{1=true 2=false 3=true 4=false 5=false}");
    EXPECT_EQ(eval("{Vector3.to_elements(Level.volume_center(l, 'zone'))}"), "{1=12 2=0 3=1}");

    // One seed gives one sequence; the points lie in the volumes.
    ASSERT_EQ(run("s1, p1 = Level.next_random_point_inside_volume(l, 'zone', 7)\n"
                  "s2, p2 = Level.next_random_point_inside_volume(l, 'zone', 7)\n"
                  "s3, p3 = Level.next_random_point_inside_volume(l, 'zone', s1)\n"
                  "p4 = Level.random_point_inside_volume(l, 'zone')"),
              "");
    EXPECT_EQ(eval("{s1 == s2, Vector3.distance(p1, p2) == 0, s3 ~= s1, "
                   "Level.is_point_inside_volume(l, 'zone', p1), "
                   "Level.is_point_inside_volume(l, 'zone', p3), "
                   "Level.is_point_inside_volume(l, 'zone', p4)}"),
              "{1=true 2=true 3=true 4=true 5=true 6=true}");
    // A name without volumes has no point and no centre.
    EXPECT_EQ(eval("{select('#', Level.next_random_point_inside_volume(l, 'none', 7)), "
                   "Level.next_random_point_inside_volume(l, 'none', 7), "
                   "Level.random_point_inside_volume(l, 'none'), "
                   "Level.volume_center(l, 'none')}"),
              "{1=1}");
}

TEST_F(LevelScriptTest, LevelResourceReadsRecordsAndData) {
    start_yard();
    EXPECT_EQ(eval("LevelResource.object_set_names('levels/yard')"), "{1=walls 2=roofs}");
    EXPECT_EQ(eval("{LevelResource.unit_indices_in_object_set('levels/yard', 'roofs'), "
                   "LevelResource.unit_indices_in_object_set('levels/yard', 'none'), "
                   "LevelResource.unit_indices('levels/yard', 'units/crate')}"),
              "{1={1=1} 2={} 3={1=0 2=1 3=3}}");
    EXPECT_EQ(eval("{Vector3.to_elements(LevelResource.unit_position('levels/yard', 0))}"),
              "{1=1 2=2 3=3}");
    EXPECT_EQ(eval("{Quaternion.to_elements(LevelResource.unit_rotation('levels/yard', 0))}"),
              "{1=0 2=0 3=1 4=0}");

    // Level data, kept and read once.
    ASSERT_EQ(run("d = LevelResource.data('levels/yard')"), "");
    EXPECT_EQ(eval("{d:get('title'), DynamicData.get(d, 'title'), d:get('none'), "
                   "LevelResource.get_data('levels/yard', 'title')}"),
              "{1=The yard 2=The yard 4=The yard}");

    // Unit data: the unit resource's own data, with the record's entries over it, reaching into
    // the tables the unit's data has.
    ASSERT_EQ(run("plain = LevelResource.unit_data('levels/yard', 0)\n"
                  "own = LevelResource.unit_data('levels/yard', 1)\n"
                  "bare = LevelResource.unit_data('levels/yard', 2)"),
              "");
    EXPECT_EQ(eval("{plain:get('speed'), plain:get('stats', 'level'), own:get('speed'), "
                   "own:get('stats', 'level'), own:get('label'), "
                   "LevelResource.get_unit_data('levels/yard', 1, 'stats', 'level'), "
                   "select('#', bare:get('speed'))}"),
              "{1=6 2=1 3=9 4=3 5=x 6=3 7=1}");
    lua_getglobal(L, "plain");
    auto* plain = *static_cast<ScriptDataStore**>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    EXPECT_EQ(hex_words(plain->data(), plain->size()), crate_script_data());

    // Collected copies give their memory back; the fixture's allocator would report a leak.
    ASSERT_EQ(run("d, plain, own, bare = nil; collectgarbage(); collectgarbage()"), "");
}

TEST_F(LevelScriptTest, NavigationMeshesOfLevelsAndLevelResources) {
    start_yard();
    LogCapture log;
    ASSERT_EQ(run("own = Level.navigation_mesh(l)\n"
                  "inner = Level.navigation_mesh(Level.nested_levels(l)[1])\n"
                  "free = LevelResource.create_navigation_mesh('levels/yard')\n"
                  "bare = LevelResource.create_navigation_mesh('levels/inner')\n"
                  "broken = LevelResource.create_navigation_mesh('levels/broken')"),
              "");
    auto mesh = [&](const char* global) {
        lua_getglobal(L, global);
        auto* found = static_cast<NavigationMesh*>(
            script_handle_record(L, -1, script_type_tag::navigation_mesh));
        lua_pop(L, 1);
        return found;
    };
    // The level's own mesh stands where the level does; a free-standing one at the origin.
    ASSERT_NE(mesh("own"), nullptr);
    EXPECT_EQ(mesh("own")->polygon_count(), 2u);
    EXPECT_EQ(mesh("own")->find_polygon({11.5f, 0.5f, 0}), 1);
    ASSERT_NE(mesh("free"), nullptr);
    EXPECT_NE(mesh("free"), mesh("own"));
    EXPECT_EQ(mesh("free")->find_polygon({1.5f, 0.5f, 0}), 1);
    EXPECT_EQ(mesh("free")->find_polygon({11.5f, 0.5f, 0}), -1);
    // Without navigation data, and with data the check refuses: empty meshes.
    for (const char* empty : {"inner", "bare", "broken"}) {
        ASSERT_NE(mesh(empty), nullptr) << empty;
        EXPECT_EQ(mesh(empty)->polygon_count(), 0u) << empty;
    }
    EXPECT_TRUE(log.contains("a level resource has a polygon vertex past the vertex table"));
    EXPECT_EQ(eval("Level.navigation_mesh(l) == own"), "true");

    ASSERT_EQ(run("LevelResource.destroy_navigation_mesh('levels/yard', free)\n"
                  "LevelResource.destroy_navigation_mesh('levels/yard', nil)\n"
                  "LevelResource.destroy_navigation_mesh('levels/inner', bare)\n"
                  "LevelResource.destroy_navigation_mesh('levels/broken', broken)"),
              "");
    EXPECT_EQ(mesh("free"), nullptr);
    // A level's own mesh is its level's to free, and a destroyed one is gone.
    for (const char* call : {"LevelResource.destroy_navigation_mesh('levels/yard', own)",
                             "LevelResource.destroy_navigation_mesh('levels/yard', inner)",
                             "LevelResource.destroy_navigation_mesh('levels/yard', free)",
                             "LevelResource.destroy_navigation_mesh('levels/yard', 3)"})
        expect_refused(call, "LevelResource.destroy_navigation_mesh: argument 2 must be a "
                             "navigation mesh made by LevelResource.create_navigation_mesh");
    expect_refused("Level.navigation_mesh(free)", "Level.navigation_mesh: argument 1");
    EXPECT_EQ(mesh("own")->polygon_count(), 2u);

    // A world's merged mesh is its world's to free: through the LevelResource table it would be
    // freed twice.
    ASSERT_EQ(run("merged = NavigationMesh.merge(w, {own, inner})"), "");
    ASSERT_NE(mesh("merged"), nullptr);
    expect_refused("LevelResource.destroy_navigation_mesh('levels/yard', merged)",
                   "LevelResource.destroy_navigation_mesh: argument 2 must be a navigation mesh "
                   "made by LevelResource.create_navigation_mesh");
    ASSERT_EQ(run("NavigationMesh.destroy(w, merged)"), "");
    EXPECT_EQ(mesh("merged"), nullptr);
}

TEST_F(LevelScriptTest, RefusedArgumentsNameTheFunction) {
    start_yard();
    ASSERT_EQ(run("gone = World.load_level(w, 'levels/inner')\n"
                  "World.destroy_level(w, gone)\n"
                  "stale = World.spawn_unit(w, 'units/crate')\n"
                  "World.destroy_unit(w, stale)\n"
                  "d = LevelResource.data('levels/yard')\n"
                  "DynamicData.__gc(d)"),
              "");
    const struct {
        const char* call;
        const char* error;
    } refused[] = {
        {"Level.units(nil)", "Level.units: argument 1 must be a level"},
        {"Level.units(gone)", "Level.units: argument 1 must be a level"},
        {"Level.units(w)", "Level.units: argument 1 must be a level"},
        {"Level.trigger_event(l, 3)", "Level.trigger_event: argument 2 must be a name"},
        {"Level.unit_index(l, stale)", "Level.unit_index: argument 2 must be a unit"},
        {"Level.unit_by_index(l, 'first')", "Level.unit_by_index: argument 2 must be an index"},
        {"Level.next_random_point_inside_volume(l, 'zone', 1.5)",
         "Level.next_random_point_inside_volume: argument 3 must be an integer seed"},
        {"Level.is_point_inside_volume(l, 'zone', 3)", "Level.is_point_inside_volume: argument 3"},
        {"LevelResource.data('levels/none')",
         "LevelResource.data: level levels/none is not loaded"},
        {"LevelResource.unit_position('levels/yard', 4)",
         "LevelResource.unit_position: argument 2 must be a unit index of the level, from 0 to 3"},
        {"LevelResource.unit_data('levels/yard', -1)", "LevelResource.unit_data: argument 2"},
        {"LevelResource.get_unit_data('levels/yard', 0.5, 'x')",
         "LevelResource.get_unit_data: argument 2"},
        {"LevelResource.unit_indices('levels/yard')", "LevelResource.unit_indices: argument 2"},
        {"DynamicData.get(d, 'title')", "DynamicData.get: argument 1 must be a DynamicData"},
        {"DynamicData.get({}, 'title')", "DynamicData.get: argument 1 must be a DynamicData"},
    };
    for (const auto& entry : refused)
        expect_refused(entry.call, entry.error);
}

// A level destroyed inside a call on its world waits for the call to end, but it and the levels
// nested in it are refused from the moment it was asked for; a level of another world stays.
TEST_F(LevelScriptTest, ALevelWaitingToBeDestroyedIsRefusedWithItsNestedLevels) {
    start_yard();
    ASSERT_EQ(run("inner = Level.nested_levels(l)[2]\n"
                  "other = Application.new_world()\n"
                  "kept = World.load_level(other, 'levels/yard')\n"
                  "World.update_animations_with_callback(w, 0.02, function()\n"
                  "  World.destroy_level(w, l)\n"
                  "  refused = {pcall(Level.units, l), pcall(Level.units, inner), "
                  "#Level.units(Level.nested_levels(kept)[2])}\n"
                  "end)"),
              "");
    EXPECT_EQ(eval("refused"), "{1=false 2=false 3=1}");
    expect_refused("Level.num_splines(inner)", "Level.num_splines: argument 1 must be a level");
}

} // namespace
} // namespace korvalin::test
