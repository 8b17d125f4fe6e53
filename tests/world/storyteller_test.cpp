/*
 * Plays stories from level text on one spawned lamp unit and looks at what they do to its nodes,
 * lights and events. Time and effect are separate steps: advance moves the clocks of the playing
 * stories, and update then applies channels and fires events, so a test that sets a time must call
 * update before it reads the unit. Stories are addressed by the id that play returns, because
 * their places in the entry array change when others stop. The last test sets unit properties by
 * path, without a story.
 */
#include "world/storyteller.h"

#include "render_objects/camera.h"
#include "render_objects/light.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/world/level_fixture.h"
#include "world/level_resource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace korvalin {
namespace {

// The tests lean on this order: arm is node 1, and sun is the first light in the unit's list.
const char* lamp_unit = R"(
node root
node arm parent=0 position=1,0,0
light sun node=1 color=0.75,0.75,0.75
camera eye node=0 near=0.1 far=100 fov=1
)";

IdHash32 path_word(const char* name) {
    return IdHash32(name);
}

// A world with one lamp unit and a level block holding the test's stories.
struct StoryKit {
    // The unit resource has to be added and the kit rebuilt before the spawn can find it.
    explicit StoryKit(const std::string& stories) : level("unit 1 units/lamp\n" + stories) {
        kit.add_unit("units/lamp", lamp_unit);
        kit.rebuild();
        unit = kit.spawn("units/lamp");
    }

    const StoryData* story(const char* name) const {
        return StoryData::at(level->story(IdHash32(name).id).data);
    }
    u32 play(const char* name, Level* owner = nullptr) {
        return storyteller().play(owner, story(name), Matrix4x4::identity(), 1, &unit);
    }
    Storyteller& storyteller() { return *kit.world->services().storyteller; }
    NodeTransform& arm() { return unit->graph().locals[1]; }
    Light& sun() { return *unit->light_list()[0]; }

    test::WorldKit kit;
    test::LoadedLevel level;
    Unit* unit = nullptr;
};

TEST(Storyteller, LoopModesWrapTurnOrRunOn) {
    StoryKit kit("story s start=0 end=10\nevent_track 1 1,3,4\n");
    ASSERT_NE(kit.level.level, nullptr);
    Storyteller& st = kit.storyteller();

    u32 none = kit.play("s");
    st.advance(12.0f);
    EXPECT_EQ(st.time(none), 12.0f); // past the end, still playing
    EXPECT_TRUE(st.is_playing(none));

    u32 loop = kit.play("s");
    st.set_loop_mode(loop, story_loop);
    st.set_loop_range(loop, 2.0f, 5.0f);
    // 4.9 + 0.11 runs 0.01 past the loop end of 5, but the time lands on 2 exactly: the overshoot
    // is dropped, not carried into the next round.
    st.set_time(loop, 4.9f);
    st.advance(0.11f); // 5.01 wraps to the loop start, events seek to it
    EXPECT_EQ(st.time(loop), 2.0f);
    const StoryEntry* entry = nullptr;
    for (u32 i = 0; i < st.entry_count(); ++i)
        if (st.entry(i).id == loop)
            entry = &st.entry(i);
    ASSERT_NE(entry, nullptr);
    // Of the events at 1, 3 and 4, the one at 1 lies before the loop start of 2, so the next to
    // come is index 1.
    EXPECT_EQ(reinterpret_cast<const StoryEventTrack*>(entry->events)->cursor, 1);

    u32 pong = kit.play("s");
    st.set_loop_mode(pong, story_loop_ping_pong);
    st.set_loop_range(pong, 2.0f, 5.0f);
    st.set_time(pong, 0.5f);
    // Running backwards from below the range: 0.5, then 0.1, then -0.3, where the story turns
    // because it passed its own start at 0. The next step forward gives 0.1 again.
    st.set_speed(pong, -1.0f);
    st.advance(0.4f);
    EXPECT_FLOAT_EQ(st.time(pong), 0.1f); // the loop start is no turning point
    st.advance(0.4f);
    EXPECT_FLOAT_EQ(st.time(pong), -0.3f); // turned at 0, not clamped
    st.advance(0.4f);
    EXPECT_FLOAT_EQ(st.time(pong), 0.1f);

    EXPECT_EQ(st.length(loop), 10.0f);
}

TEST(Storyteller, StoppingMovesTheLastEntryAndUnknownIdsReadZero) {
    StoryKit kit("story s start=1 end=4\n");
    Storyteller& st = kit.storyteller();
    // Serves only as an address that differs from null, to tell owners apart. There is no Level
    // behind it, so it must not be read through.
    Level* owner = reinterpret_cast<Level*>(&kit);
    u32 a = kit.play("s"), b = kit.play("s", owner), c = kit.play("s");
    st.set_time(c, 3.0f);
    // The entries a, b, c become c, b: the last one fills the gap, and its time has to come along.
    st.stop(a);
    ASSERT_EQ(st.entry_count(), 2u);
    EXPECT_EQ(st.entry(0).id, c);
    EXPECT_EQ(st.time(c), 3.0f);
    EXPECT_TRUE(st.is_playing(b));

    st.stop_owner(owner);
    EXPECT_FALSE(st.is_playing(b));
    EXPECT_TRUE(st.is_playing(c));
    EXPECT_EQ(st.time(a), 0.0f);
    EXPECT_EQ(st.length(a), 0.0f);
    st.set_time(a, 2.0f); // ignored
    EXPECT_EQ(st.entry_count(), 1u);
}

TEST(Storyteller, NodeChannelsMoveScaleAndTurnTheNode) {
    // The number after the node picks what the channel drives: 0 is position x, 4 is scale y, 6 is
    // the angle about x and 9 the whole rotation as a quaternion.
    StoryKit kit("story move end=1\n"
                 "node_channel 0 arm 0 keys=0:0,1:4\n"
                 "node_channel 0 arm 4 keys=0:0,1:0\n"
                 "node_channel 0 arm 6 keys=0:1.5707964,1:1.5707964\n"
                 "story quaternion end=1\n"
                 "node_channel 0 arm 6 keys=0:1.5707964,1:1.5707964\n"
                 "node_channel 0 arm 9 keys=0:0:0:0.7071068:0.7071068,1:0:0:0.7071068:0.7071068 "
                 "interpolation=1\n");
    Storyteller& st = kit.storyteller();
    u32 id = kit.play("move");
    st.set_time(id, 0.5f);
    st.update();
    NodeTransform& arm = kit.arm();
    EXPECT_FLOAT_EQ(arm.position.x, 2.0f);
    EXPECT_EQ(arm.position.y, 0.0f); // the other axes keep their place
    // The channel asks for a scale of 0 and gets this small length instead, so the axis keeps a
    // direction.
    EXPECT_EQ(arm.scale.y, 1e-6f);
    EXPECT_EQ(arm.scale.x, 1.0f);
    // About x only: the y axis turns to z.
    EXPECT_NEAR(arm.rotation[0][0], 1.0f, 1e-6f);
    EXPECT_NEAR(arm.rotation[1][2], 1.0f, 1e-6f);
    EXPECT_NEAR(arm.rotation[2][1], -1.0f, 1e-6f);
    // Bit 1 of the first byte stands for node 1, the arm.
    EXPECT_NE(kit.unit->graph().dirty[0] & 2, 0);

    // Stopped first, so that the two stories do not both write the arm.
    st.stop(id);
    st.update();
    kit.play("quaternion");
    st.update();
    // The quaternion (a quarter turn about z) wins over the angle about x.
    EXPECT_NEAR(arm.rotation[0][1], 1.0f, 1e-6f);
    EXPECT_NEAR(arm.rotation[2][2], 1.0f, 1e-6f);
}

TEST(Storyteller, EventsPassedInOneFrameFireOnSuccessiveUpdates) {
    StoryKit kit("story s end=2\nevent_track 7 0.2,0.3\nevent_track 8 1.5\n");
    Storyteller& st = kit.storyteller();
    u32 id = kit.play("s");
    // Static because the callback is a lambda without captures and can only reach what outlives
    // it; reset by hand for the same reason, as statics keep their counts between runs.
    static int fired[2];
    fired[0] = fired[1] = 0;
    StoryEventCallback callback;
    callback.function = [](void* data) { ++fired[*static_cast<u8*>(data)]; };
    st.set_event_callback(id, 7, callback);
    // Changing the byte after the first registration must not affect track 7, which goes on
    // counting in fired[0].
    callback.data[0] = 1;
    st.set_event_callback(id, 8, callback);
    // Passes both events of track 7, at 0.2 and 0.3, but each update fires one event of a track.
    // The third update finds none left.
    st.advance(0.5f);
    st.update();
    EXPECT_EQ(fired[0], 1);
    st.update();
    EXPECT_EQ(fired[0], 2);
    st.update();
    EXPECT_EQ(fired[0], 2);
    EXPECT_EQ(fired[1], 0);

    // Backwards, the cursor walks down again.
    st.set_speed(id, -1.0f);
    // 0.25 - 0.1 = 0.15, so the story runs back over the event at 0.2 and the count goes up by
    // one.
    st.set_time(id, 0.25f);
    st.advance(0.1f);
    st.update();
    EXPECT_EQ(fired[0], 3);
}

// A callback that stops its own story, stops a later one and plays new ones (enough to move
// the entry array) leaves the update walking nothing freed; what it stopped never fires again.
TEST(Storyteller, EventCallbacksMayStopAndPlayStories) {
    // Both tracks have their event at the same time, so when the callback of track 1 stops the
    // story, track 2 is already due and would be the next to fire.
    StoryKit kit("story s end=2\nevent_track 1 0.1\nevent_track 2 0.1\n");
    Storyteller& st = kit.storyteller();
    struct Script {
        StoryKit* kit;
        u32 own, other;
        int fired[2];
    };
    static Script script;
    script = {&kit, kit.play("s"), kit.play("s"), {0, 0}};
    StoryEventCallback stopper;
    stopper.function = [](void* data) {
        Script& s = **static_cast<Script**>(data);
        ++s.fired[0];
        Storyteller& st = s.kit->storyteller();
        st.stop(s.own);
        st.stop(s.other);
        for (int i = 0; i < 8; ++i)
            s.kit->play("s");
    };
    Script* pointer = &script;
    // The callback data is raw bytes, so the pointer itself is copied in, and the lambdas read it
    // back through a Script**.
    std::memcpy(stopper.data, &pointer, sizeof pointer);
    StoryEventCallback counter;
    counter.function = [](void* data) { ++(*static_cast<Script**>(data))->fired[1]; };
    std::memcpy(counter.data, &pointer, sizeof pointer);
    st.set_event_callback(script.own, 1, stopper);
    st.set_event_callback(script.own, 2, counter);
    st.set_event_callback(script.other, 2, counter);
    st.advance(0.5f);
    st.update();
    EXPECT_EQ(script.fired[0], 1);
    EXPECT_EQ(script.fired[1], 0); // neither stopped story fires its second track
    EXPECT_FALSE(st.is_playing(script.own));
    EXPECT_FALSE(st.is_playing(script.other));
    // Two stories were stopped and eight played inside the callback, which leaves exactly the new
    // ones.
    EXPECT_EQ(st.entry_count(), 8u);
    for (u32 i = 0; i < st.entry_count(); ++i)
        EXPECT_EQ(st.entry(i).time, 0.0f); // played during the update: not yet advanced
    st.stop_owner(nullptr);
    EXPECT_EQ(st.entry_count(), 0u);
}

TEST(Storyteller, PropertyChannelsAnimateLightsAndSkipDeadUnits) {
    StoryKit kit("story glow end=1\n"
                 "property_channel 0 lights.sun.intensity keys=0:0,1:8\n"
                 "property_channel 0 lights.sun.color.y keys=0:0.5,1:0.5\n");
    Storyteller& st = kit.storyteller();
    u32 id = kit.play("glow");
    st.set_time(id, 0.25f);
    st.update();
    EXPECT_FLOAT_EQ(kit.sun().settings.intensity, 2.0f);
    EXPECT_EQ(kit.sun().settings.color.y, 0.5f);

    // The story still refers to the unit when it is destroyed, so the next update has to notice
    // that before it writes any property.
    kit.kit.world->destroy_unit(kit.unit);
    st.set_time(id, 1.0f);
    st.update(); // the unit is gone: nothing is touched, the story plays on
    EXPECT_TRUE(st.is_playing(id));
}

TEST(UnitProperties, LightsAndCamerasByPath) {
    StoryKit kit("");
    Unit& unit = *kit.unit;
    // A path has room for six words; a shorter one leaves the rest default-constructed.
    IdHash32 color_x[6] = {path_word("lights"), path_word("sun"), path_word("color"),
                           path_word("x")};
    unit.set_property(color_x, 0.5f);
    EXPECT_EQ(kit.sun().settings.color.x, 0.5f);
    EXPECT_EQ(kit.sun().settings.color.y, 0.75f);
    EXPECT_EQ(unit.get_property(color_x), 0.5f);

    IdHash32 missing[6] = {path_word("lights"), path_word("moon"), path_word("intensity")};
    unit.set_property(missing, 3.0f);
    EXPECT_EQ(unit.get_property(missing), property_not_found);

    IdHash32 spot[6] = {path_word("lights"), path_word("sun"), path_word("spot_falloff_exponent")};
    f32 before = kit.sun().settings.spot_falloff_exponent;
    // The sun's spot exponent can be read but not set through this path: the write is ignored and
    // the old value comes back.
    unit.set_property(spot, before + 1.0f);
    EXPECT_EQ(unit.get_property(spot), before);

    IdHash32 enabled[6] = {path_word("lights"), path_word("sun"), path_word("enabled")};
    // The flag travels as a number. 0.2 reads back as 0, so a value merely above zero does not
    // switch the light on.
    unit.set_property(enabled, 0.2f);
    EXPECT_EQ(unit.get_property(enabled), 0.0f);

    IdHash32 near_range[6] = {path_word("cameras"), path_word("eye"), path_word("near_range")};
    // A near range of 0 is raised to 1e-6, since a perspective projection divides by its near
    // distance or collapses depth when that is zero.
    unit.set_property(near_range, 0.0f);
    EXPECT_EQ(unit.camera_list()[0]->projection.near_range, 1e-6f);
    EXPECT_EQ(unit.get_property(near_range), 1e-6f);

    IdHash32 mesh[6] = {path_word("meshes"), path_word("body"), path_word("materials")};
    EXPECT_EQ(unit.get_property(mesh), property_not_found);
}

} // namespace
} // namespace korvalin
