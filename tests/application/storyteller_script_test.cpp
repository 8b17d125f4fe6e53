/*
 * Drives the storyteller's Lua functions inside a running application and checks their effect on
 * the C++ storyteller of the same world. run() executes a chunk and gives its error text, empty on
 * success, while eval() gives an expression's value as text. Globals set by one chunk are used by
 * the later ones, so the order of the chunks matters. One test plays story data straight from C++,
 * the other plays a story by its name in a loaded level.
 */
#include "script/math/math_tables.h"
#include "tests/application/application_script_fixture.h"
#include "tools/data_writer/level_writer.h"
#include "tools/data_writer/story_writer.h"
#include "tools/data_writer/unit_writer.h"
#include "world/level.h"
#include "world/storyteller.h"
#include "world/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

namespace korvalin::test {
namespace {

TEST_F(ApplicationScriptTest, StorytellerControlsAWorldsStories) {
    Application& a = start();
    ASSERT_EQ(run("w = Application.new_world(); st = World.storyteller(w)"), "");
    EXPECT_EQ(eval("World.storyteller(w) == st and getmetatable(st) == Storyteller"), "true");
    EXPECT_EQ(eval("{Storyteller.NONE, Storyteller.LOOP, Storyteller.PING_PONG}"), "{1=0 2=1 3=2}");

    // The story runs from 1 to 4. The string stays alive for the whole test because play() is
    // given a pointer into its bytes.
    std::string bytes = data_writer::StoryText(1.0f, 4.0f).bytes();
    Storyteller& st = *a.worlds()[0]->story();
    u32 id = st.play(nullptr, StoryData::at(bytes.data()), Matrix4x4::identity(), 0, nullptr);
    // The story was started from C++, so its id is handed to Lua as a global for the chunks below.
    lua_pushinteger(L, id);
    lua_setglobal(L, "id");

    ASSERT_EQ(run("Storyteller.set_time(st, id, 2)\n"
                  "Storyteller.set_speed(st, id, -2)\n"
                  "Storyteller.set_loop_mode(st, id, Storyteller.PING_PONG)\n"
                  "Storyteller.set_loop_range(st, id, 1.5, 3)"),
              "");
    const StoryEntry& entry = st.entry(0);
    // Exact comparison is fine, since 2, -2 and 3 have exact float values.
    EXPECT_EQ(entry.time, 2.0f);
    EXPECT_EQ(entry.speed, -2.0f);
    EXPECT_EQ(entry.loop_mode, u32(story_loop_ping_pong));
    EXPECT_EQ(entry.loop_end, 3.0f);
    // The length is 4 - 1 = 3: it comes from the story's own range, and the loop range of 1.5 to 3
    // does not shorten it.
    EXPECT_EQ(eval("{Storyteller.time(st, id), Storyteller.length(st, id), "
                   "Storyteller.is_playing(st, id)}"),
              "{1=2 2=3 3=true}");

    // Unknown ids read as nothing playing; stopping one ends it.
    EXPECT_EQ(eval("{Storyteller.time(st, 99), Storyteller.length(st, -1), "
                   "Storyteller.is_playing(st, 2.5)}"),
              "{1=0 2=0 3=false}");
    ASSERT_EQ(run("Storyteller.stop(st, id)"), "");
    EXPECT_EQ(st.entry_count(), 0u);

    // The world itself is passed here, a valid engine object of the wrong kind.
    EXPECT_NE(run("Storyteller.time(w, 0)").find("argument 1 must be a world's storyteller"),
              std::string::npos);
    EXPECT_NE(run("Storyteller.set_time(st, 0, 'soon')").find("argument 3 must be a number"),
              std::string::npos);
    // A released world's storyteller is no storyteller.
    ASSERT_EQ(run("Application.release_world(w)"), "");
    // The Lua value st outlives its world and must be refused. The C++ reference st belongs to
    // that world too, so it is not used after the release.
    EXPECT_NE(run("Storyteller.time(st, 0)").find("must be a world's storyteller"),
              std::string::npos);
}

// A level's story by name: it plays over the level's units from the level's pose; a name the
// level lacks gives nil and plays nothing, and only levels of the storyteller's world are taken.
TEST_F(ApplicationScriptTest, StorytellerPlaysALevelsStoryByName) {
    Project project = bootable_project();
    auto& resources = project.packages[1].resources;
    resources.push_back(
        project_resource("unit", "units/crate", data_writer::unit_resource("node root\n")));
    // The story lift ends at 2 and has one channel with the value 0 at time 0 and 4 at time 2.
    resources.push_back(
        project_resource("level", "levels/yard",
                         data_writer::level_resource("unit 1 units/crate\n"
                                                     "story lift end=2\n"
                                                     "node_channel 0 0 2 keys=0:0,2:4\n")));
    // A level that contains the yard, used below to get a nested level.
    resources.push_back(project_resource("level", "levels/holder",
                                         data_writer::level_resource("nested 1 levels/yard\n")));
    Application& a = start(project);
    // The chunk below builds a Vector3, so the math tables have to be registered first.
    register_math_tables(*environment);
    ASSERT_EQ(run("w = Application.new_world(); st = World.storyteller(w)\n"
                  "yard = World.load_level(w, 'levels/yard', Vector3(3, 0, 0))\n"
                  "lift = Storyteller.play_level_story(st, yard, 'lift')"),
              "");
    EXPECT_EQ(eval("{Storyteller.length(st, lift), Storyteller.is_playing(st, lift)}"),
              "{1=2 2=true}");
    EXPECT_EQ(eval("Storyteller.play_level_story(st, yard, 'drop')"), "nil");
    Storyteller& st = *a.worlds()[0]->story();
    // One entry: the unknown name 'drop' added nothing beside lift.
    ASSERT_EQ(st.entry_count(), 1u);
    // The yard is the one level loaded so far, so it is first in the list.
    Level* yard = a.worlds()[0]->level_list()[0];
    EXPECT_EQ(st.entry(0).owner, yard);
    // Setting the time is followed by update(), which applies the story to the unit before the
    // pose is read.
    st.set_time(st.entry(0).id, 1.0f);
    st.update();
    const NodeTransform& root = yard->unit_by_index(0)->graph().locals[0];
    // Time 1 is halfway between the keys, so the value is halfway between 0 and 4.
    EXPECT_FLOAT_EQ(root.position.z, 2.0f);
    EXPECT_FLOAT_EQ(root.position.x, 3.0f); // the story moves in the level's frame

    // Another world's level, a level nested in one of the world's and a destroyed one are not.
    ASSERT_EQ(run("other = Application.new_world()\n"
                  "elsewhere = World.load_level(other, 'levels/yard')\n"
                  "nested = Level.nested_levels(World.load_level(w, 'levels/holder'))[1]\n"
                  "gone = World.load_level(w, 'levels/yard')\n"
                  "World.destroy_level(w, gone)"),
              "");
    // These are the names of the Lua globals set above; each is pasted into the chunk as the
    // second argument.
    for (const char* level : {"elsewhere", "nested", "gone"}) {
        SCOPED_TRACE(level);
        EXPECT_NE(run(std::string("Storyteller.play_level_story(st, ") + level + ", 'lift')")
                      .find("argument 2 must be a level of the storyteller's world"),
                  std::string::npos);
    }
    // The refused calls started nothing, so lift is still the single entry.
    EXPECT_EQ(st.entry_count(), 1u);
    EXPECT_NE(run("Storyteller.play_level_story(st, yard, 7)").find("argument 3 must be a name"),
              std::string::npos);
}

} // namespace
} // namespace korvalin::test
