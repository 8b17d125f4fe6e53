/*
 * Exercises a world's sound object, first through its C++ methods and then through the Lua tables,
 * on a real sound system over a test audio device. The base fixture writes a small bank and
 * master, makes the system from them and rebuilds the kit so that its world plays on that system.
 * Sound moves on only when a test calls frame(), which steps the world's sounds, then the system,
 * then renders the samples of that step. The script fixture adds a Lua environment in which w is
 * the kit's sound world, while the Orvella table asks a host for its system, which a test can
 * swap. Teardown runs against the build order: world, system, device.
 */
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "platform/xaudio2/reverb.h"
#include "platform/xaudio2/test_device.h"
#include "script/math/math_tables.h"
#include "script/script_objects.h"
#include "sound/orvella_script.h"
#include "sound/orvella_sound_system.h"
#include "sound/orvella_world.h"
#include "sound/sound_output.h"
#include "sound/sound_records.h"
#include "sound/sound_scape.h"
#include "sound/stream_source.h"
#include "tests/support/doubles/recording_sound_system.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/log_capture.h"
#include "tests/support/lua_run.h"
#include "tests/support/shader_fixture.h"
#include "tests/world/level_fixture.h"
#include "tools/data_writer/orvella_bank.h"
#include "tools/data_writer/orvella_master.h"
#include "world/level.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace korvalin {
namespace {

// Everything the tests play comes from this text. The event loop repeats until stopped and carries
// stop_with_source, which one_shot lacks; the destroyed-unit test lives on that difference. The
// event stepped goes through a switch that picks the short sound when surface is 'grass' and the
// long one otherwise. The two environments differ in each of their values, so their reverbs can be
// told apart.
const char* const master = R"(
bus master
curve flat 0:1 1:1
sound short sound=short bus=master curve=flat
sound long sound=long bus=master curve=flat loop
event one_shot
action play short
event loop
action play long stop_with_source
switch by_surface case=short:surface=='grass' default=long
event stepped
action play by_surface
environment cave room=-1001 decay_time=3 reflections=-2000
environment hall room=0 decay_time=1 reflections=-1000
)";

using test::id32;

// Translation sits in row 3 of the matrix, so m[3][0] is x. The tests read source and listener
// positions back from the same row.
Matrix4x4 at(f32 x) {
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[3][0] = x;
    return pose;
}

// A world of the kit playing on a real sound system over the test audio device.
struct OrvellaWorldTest : ::testing::Test {
    // The order matters. The test device is installed before a system is made on it, the bank and
    // master are added before the master is fetched, and the system is handed to the kit before
    // rebuild(), which makes the world that uses it. The sounds pointer is taken last, from the
    // rebuilt world.
    OrvellaWorldTest() {
        xaudio2::install_test_device(&device);
        kit.resources.add("orvella_bank", "bank",
                          data_writer::orvella_bank("sound short tone 440 0.1\n"
                                                    "sound long tone 220 0.5\n")
                              .data);
        kit.resources.add("orvella_master", "master", data_writer::orvella_master(master));
        void* data =
            kit.resources.manager().get(IdHash64("orvella_master").id, IdHash64("master").id);
        // Downcast because the tests look into sources, voices, buses and spaces, which they reach
        // through the concrete system.
        system = static_cast<OrvellaSoundSystem*>(
            make_orvella_sound_system(default_allocator(), "", kit.jobs.jobs,
                                      kit.resources.manager(), static_cast<OrvellaProject*>(data)));
        kit.sound_system = system;
        kit.add_unit("units/crate", "node root\nnode lid parent=0\n");
        kit.rebuild();
        sounds = kit.world->services().orvella_world;
    }
    // The world's sound object uses the system, so the world goes first, then the system, and only
    // then the device beneath it. The kit itself is a member and outlives this body, so its jobs
    // and resources are still there when the system is deleted.
    ~OrvellaWorldTest() override {
        kit.world.reset();
        delete_object(default_allocator(), system);
        xaudio2::install_test_device(nullptr);
    }

    // The world's step, then the system's, then the mixer plays that frame.
    void frame(f32 dt = 0.02f) {
        // The world's step comes first because it moves unit sources to their nodes; the system
        // then works with this frame's poses. At the default 0.02 s the mixer renders 882 sample
        // frames, or 1764 floats for two channels.
        sounds->update(dt);
        system->update(dt);
        std::vector<f32> out(size_t(dt * 44100.0f) * 2);
        system->output()->engine->render(out.data(), u32(out.size() / 2));
    }

    xaudio2::TestDevice device;
    test::WorldKit kit;
    OrvellaSoundSystem* system = nullptr;
    OrvellaWorld* sounds = nullptr;
};

TEST_F(OrvellaWorldTest, PlaysOnOneUnitNodeShareASourceThatFollowsTheNode) {
    // A muted world answers no_index to each request for a source, so without this check a setup
    // that failed to get sound would surface as puzzling failures further down.
    ASSERT_FALSE(sounds->muted);
    Unit* crate = kit.spawn("units/crate", at(10));
    u32 root = sounds->make_unit_source(crate->reference_handle(), 0);
    ASSERT_NE(root, no_index);
    // Sources are shared per unit and node: asking again for node 0 gives the same index, while
    // node 1 gets its own.
    EXPECT_EQ(sounds->make_unit_source(crate->reference_handle(), 0), root);
    EXPECT_NE(sounds->make_unit_source(crate->reference_handle(), 1), root);
    EXPECT_EQ(system->source(root)->pose.m[3][0], 10.0f);
    // The loop also keeps the source in use. An idle one would be collected by the frames below,
    // and system->source(root) would then be null.
    EXPECT_NE(sounds->trigger_event(id32("loop"), root, nullptr, -1), no_index);
    frame();

    // Written straight into the node's world matrix. The kit's world is not updated in this test,
    // so nothing recomputes the value before the sound update reads it.
    crate->graph().worlds[0].m[3][0] = 4.0f;
    frame();
    EXPECT_EQ(system->source(root)->pose.m[3][0], 4.0f) << "the update moved it with its node";
}

TEST_F(OrvellaWorldTest, ADestroyedUnitEndsItsBoundLoopsWhileOneShotsFinishWhereItWas) {
    Unit* crate = kit.spawn("units/crate", at(10));
    u32 source = sounds->make_unit_source(crate->reference_handle(), 0);
    // Both events play on the same source, so what happens to each after the unit is gone depends
    // on the event alone.
    u32 loop = sounds->trigger_event(id32("loop"), source, nullptr, -1);
    u32 one_shot = sounds->trigger_event(id32("one_shot"), source, nullptr, -1);
    frame();
    kit.world->destroy_unit(crate);
    frame();
    EXPECT_FALSE(sounds->is_playing(loop));
    EXPECT_TRUE(sounds->is_playing(one_shot));
    // With the node gone the source keeps the last pose it was given, and the one-shot ends at x =
    // 10, not at the origin.
    EXPECT_EQ(system->source(source)->pose.m[3][0], 10.0f);
    // The short tone lasts 0.1 s, five frames of 0.02 s. Two have run already, and eight more
    // bring the total to 0.2 s, well past its end.
    for (int i = 0; i < 8; ++i)
        frame();
    EXPECT_FALSE(sounds->is_playing(one_shot));
    // Collection is checked after one further frame, since a source can only go once the system
    // has seen its last sound end.
    frame();
    EXPECT_EQ(system->source(source), nullptr) << "collected once nothing plays on it";
    EXPECT_TRUE(sounds->unit_sources.empty());
}

TEST_F(OrvellaWorldTest, IdleSourcesAreCollectedButTheGlobalAndKeptOnesStay) {
    // Nothing is played on any of the three, so the only difference between them is how they were
    // made.
    u32 placed = sounds->make_source_at(at(3));
    u32 kept = sounds->make_kept_source();
    u32 global = sounds->global_source();
    frame();
    frame();
    EXPECT_EQ(system->source(placed), nullptr);
    EXPECT_NE(system->source(kept), nullptr);
    EXPECT_NE(system->source(global), nullptr);
    // A kept source goes only when asked, and then at once: no frame runs between this call and
    // the checks.
    sounds->remove_sources_of(kept);
    EXPECT_EQ(system->source(kept), nullptr);
    EXPECT_TRUE(sounds->unit_sources.empty());
}

TEST_F(OrvellaWorldTest, ALevelsScapeSourcesPlayInItsFrameSwitchFromItsFlowAndGoWithIt) {
    test::LoadedLevel resource(R"(
object_set night
sound_scape_source loop position=1,0,0 radius=0.5 range=20
sound_scape_source loop position=0,3,0 half=1,1,1 range=20 positioning=random_in_shape sets=night
)");
    ASSERT_NE(resource.level, nullptr);
    // The filter holds only day, so the second source, which belongs to the set night, starts
    // switched off.
    ObjectSetFilter day(default_allocator());
    day.get_or_insert(id32("day"));
    Matrix4x4 pose = at(100);
    Level* level =
        kit.world->load_level_with_object_sets(resource.level, &pose, nullptr, &day, nullptr);
    ASSERT_NE(level, nullptr);
    // Held by reference, as is the lambda's capture, so the later checks see the group as it is
    // then, not as it was at load.
    const SoundScapeGroup& loops = sounds->scape->groups[0];
    auto heard_at = [&](u32 slot) { return system->source(loops.slots[slot].kept_source)->pose; };

    sounds->set_listener(0, at(100));
    frame();
    frame();
    ASSERT_EQ(loops.count, 1u) << "the night source is off by day";
    EXPECT_EQ(loops.slots[0].source, 0u);
    // The sphere's centre lies at 100 + 1 = 101 and its radius is 0.5. The listener stands at 100,
    // so the nearest point of the surface is 100.5.
    EXPECT_FLOAT_EQ(heard_at(0).m[3][0], 100.5f) << "the sphere's surface in the level's frame";
    EXPECT_TRUE(sounds->is_playing(loops.slots[0].playing_event));

    // Sources are named by their order in the level: 0 is the sphere and 1 the box. After the swap
    // the group still holds one sound, now from source 1.
    level->flow_sound_scape_event(1, sound_scape_source_enabled);
    level->flow_sound_scape_event(0, sound_scape_source_disabled);
    frame();
    ASSERT_EQ(loops.count, 1u);
    EXPECT_EQ(loops.slots[0].source, 1u);
    Matrix4x4 in_box = heard_at(0);
    // The position is random within the box, so only its bounds can be checked: the centre is
    // (100, 3, 0) in the world and each half extent is 1.
    EXPECT_LE(std::fabs(in_box.m[3][0] - 100.0f), 1.0f);
    EXPECT_LE(std::fabs(in_box.m[3][1] - 3.0f), 1.0f);
    // Saved now because destroying the level empties the slot it is read from.
    u32 id = loops.slots[0].playing_event;

    kit.world->destroy_level(level);
    EXPECT_EQ(loops.count, 0u);
    EXPECT_FALSE(sounds->is_playing(id));
    EXPECT_EQ(sounds->scape->sources.size(), 0u);
}

// The scape spaces its sounds out in the world's time: a slow frame (a long measured time for a
// short world step) does not bring its next sound early.
TEST_F(OrvellaWorldTest, TheWorldsUpdateStepsTheScapeByItsOwnStepNotTheMeasuredOne) {
    // Only the first arguments count: 0.5 + 0.25 = 0.75. Adding up the second ones would give
    // 3.01. The steps are exact in binary, so the sum carries no rounding error.
    kit.world->update(0.5f, 0.01f);
    kit.world->update(0.25f, 3.0f);
    EXPECT_DOUBLE_EQ(sounds->scape->clock.now, 0.75);
}

TEST_F(OrvellaWorldTest, AMutedWorldAnswersAtOnce) {
    struct Ends {
        static void count(void* n, StreamSource*, u64) { ++*static_cast<u32*>(n); }
    };
    // Three roads to the same state: muted on request, made without a system, and muted after a
    // normal start. The loop below holds all of them to the same answers.
    OrvellaWorld disabled(system, true);
    OrvellaWorld no_system(nullptr, false);
    OrvellaWorld muted_later(system, false);
    muted_later.mute();
    for (OrvellaWorld* world : {&disabled, &no_system, &muted_later}) {
        EXPECT_TRUE(world->muted);
        EXPECT_EQ(world->scape, nullptr);
        EXPECT_EQ(world->global_source(), no_index);
        EXPECT_EQ(world->make_source_at(at(1)), no_index);
        EXPECT_EQ(world->make_kept_source(), no_index);
        // A freshly spawned unit is passed, so the refusal comes from the muting and not from a
        // bad handle.
        EXPECT_EQ(world->make_unit_source(kit.spawn("units/crate")->reference_handle(), 0),
                  no_index);
        // Muted, a world says yes to any event name, even one the master lacks, but reports
        // nothing as playing.
        EXPECT_TRUE(world->has_event(id32("anything")));
        EXPECT_FALSE(world->is_playing(1));
        u32 ends = 0;
        StreamSource* feed = make_feed_stream_source(default_allocator(), 1, 44100, 16, -1, 4096);
        // The callback counts releases. A caller hands its stream over with the call, so a muted
        // world still has to end it, and exactly once, though nothing will play.
        feed->set_release_callback(&ends, Ends::count, 0);
        EXPECT_EQ(world->trigger_event(id32("one_shot"), 0, feed, -1), no_index);
        EXPECT_EQ(ends, 1u) << "the passed stream ends with the call";
        // The scape is null in all three worlds, so this step has to manage without one.
        world->update(0.02f);
    }
}

TEST_F(OrvellaWorldTest, AMutedWorldGivesItsSpaceBackAndHearsNoMoreCallbacks) {
    struct Noted {
        // The callback's context is a block of bytes that holds the address of the counter. It is
        // read back as a pointer to a pointer and followed twice; the memcpy below puts the
        // address there.
        static void note(void* context, u32) { ++**reinterpret_cast<u32**>(context); }
    };
    u32 calls = 0;
    // Both the space and the playing id are noted before muting, since they are needed afterwards
    // to ask the system about them.
    u32 space = sounds->sound_space;
    u32 id = sounds->trigger_event(id32("loop"), sounds->global_source(), nullptr, -1);
    FinishedCallback callback;
    callback.function = Noted::note;
    u32* counter = &calls;
    std::memcpy(callback.context, &counter, sizeof counter);
    sounds->set_finished_callback(id, callback);
    sounds->mute();
    EXPECT_EQ(system->sound_space(space), nullptr);
    // Asked of the system, not the world: a muted world answers false for any id, which would
    // prove nothing here.
    EXPECT_FALSE(system->is_playing(id)) << "its sounds went with its space";
    // The loop did end, but because of the muting, so its finished callback must not run.
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(sounds->trigger_event(id32("one_shot"), 0, nullptr, -1), no_index);
}

TEST_F(OrvellaWorldTest, AWorldWithoutASoundSpaceRunsMuted) {
    std::vector<std::unique_ptr<OrvellaWorld>> worlds;
    // Starts at 1 because the fixture's own world already holds a space. The loop takes all the
    // others, and the next world finds none.
    for (u32 i = 1; i < OrvellaSoundSystem::max_sound_spaces; ++i)
        worlds.push_back(std::make_unique<OrvellaWorld>(system, false));
    // Capturing starts only now, so the message can only come from the world made on the next
    // line.
    test::LogCapture log;
    OrvellaWorld ninth(system, false);
    EXPECT_TRUE(ninth.muted);
    EXPECT_TRUE(log.contains("No sound space is left for a world"));
}

// The script tables, through a Lua environment whose OrvellaWorld userdata holds the kit world's
// and whose Orvella table reaches the fixture's system through a host.
struct OrvellaWorldScriptTest : OrvellaWorldTest {
    struct Host final : OrvellaScriptHost {
        SoundSystem* sound_system() override { return system; }
        ResourceManager* resource_manager() override { return resources; }
        void load_sound_master(IdHash64 name) override { masters.push_back(name.id); }
        SoundSystem* system = nullptr;
        ResourceManager* resources = nullptr;
        std::vector<u64> masters;
    };

    OrvellaWorldScriptTest() {
        host.system = system;
        host.resources = &kit.resources.manager();
        register_math_tables(environment);
        // The check given here treats a script's OrvellaWorld as live only while it is the very
        // object registered, sounds.
        register_script_object_kind(
            environment, "OrvellaWorld",
            [](const void* object, const void* live) { return object == live; }, sounds);
        register_orvella_script_api(environment, &host);
        push_script_object(L, "OrvellaWorld", sounds);
        lua_setglobal(L, "w");
        crate = kit.spawn("units/crate", at(10));
        // A unit travels to Lua as a light userdata made of its handle shifted left by one with
        // the low bit set: handle 5 becomes 11. The handle is widened before the shift so that a
        // 64-bit build loses none of its bits.
        lua_pushlightuserdata(
            L, reinterpret_cast<void*>(uintptr_t(crate->reference_handle()) << 1 | 1));
        lua_setglobal(L, "crate");
    }

    // The id and the source the call gives.
    std::pair<i64, i64> trigger(const std::string& arguments) {
        // Both results land in Lua globals and are read back as signed numbers, because -1 stands
        // for no event or no source. The last one pushed is on top, so id is at -2 and source at
        // -1.
        std::string error = test::run_lua(
            environment, "id, source = OrvellaWorld.trigger_event(w, " + arguments + ")");
        EXPECT_EQ(error, "") << arguments;
        lua_getglobal(L, "id");
        lua_getglobal(L, "source");
        std::pair<i64, i64> result{i64(lua_tonumber(L, -2)), i64(lua_tonumber(L, -1))};
        lua_pop(L, 2);
        return result;
    }
    // Dereferences without a check, so the source must still exist. Use it before a frame can
    // collect an idle one.
    const Matrix4x4& pose(i64 source) { return system->source(u32(source))->pose; }

    // Reads the parameters from the first effect on the reverb voice, so the tests see what
    // reached the mixer, not what was asked for.
    xaudio2::ReverbParameters reverb() {
        xaudio2::ReverbParameters now{};
        EXPECT_FALSE(xaudio2::failed(
            system->output()->reverb_voice->get_effect_parameters(0, &now, sizeof now)));
        return now;
    }
    const BusState& bus(const char* name) {
        return system->bus_states()->states()[system->sections().find_bus(id32(name))];
    }
    const SoundSpace& space() { return *system->sound_space(sounds->sound_space); }

    Host host;
    LuaEnvironment environment{default_allocator(), &kit.resources.manager(),
                               LuaEnvironmentSettings{}};
    // Initialised from environment, so it has to stay declared after it.
    lua_State* L = environment.state();
    Unit* crate = nullptr;
};

TEST_F(OrvellaWorldScriptTest, TriggerEventReadsItsSourceArguments) {
    auto [on_global, global] = trigger("'one_shot'");
    EXPECT_GE(on_global, 0);
    EXPECT_EQ(global, i64(sounds->global_source()));

    auto [on_unit, unit_source] = trigger("'one_shot', crate");
    EXPECT_GE(on_unit, 0);
    EXPECT_EQ(pose(unit_source).m[3][0], 10.0f);
    // Leaving the node out means node 0, which is why both calls share one source. The crate has
    // nodes 0 and 1 only, so 9 gets neither an event nor a source.
    EXPECT_EQ(trigger("'one_shot', crate, 0").second, unit_source) << "node 0 is the root";
    EXPECT_NE(trigger("'one_shot', crate, 1").second, unit_source);
    EXPECT_EQ(trigger("'one_shot', crate, 9"), (std::pair<i64, i64>{-1, -1})) << "no node 9";

    i64 placed = trigger("'one_shot', Vector3(1, 2, 3)").second;
    EXPECT_EQ(pose(placed).m[3][1], 2.0f);
    EXPECT_EQ(pose(placed).m[1][1], 1.0f) << "identity rotation";
    // Half a turn about z, given unnormalised: forward (y) turns to -y.
    i64 turned =
        trigger("'one_shot', Vector3(0, 0, 5), Quaternion.from_elements(0, 0, 2, 0)").second;
    // The quaternion has length 2. Used as it stands, this element would be 1 - 2 * 2 * 2 = -7;
    // only after normalising does it come out at -1.
    EXPECT_NEAR(pose(turned).m[1][1], -1.0f, 1e-5f);
    EXPECT_EQ(pose(turned).m[3][2], 5.0f);
    i64 matrix = trigger("'one_shot', Matrix4x4.from_translation(Vector3(7, 0, 0))").second;
    EXPECT_EQ(pose(matrix).m[3][0], 7.0f);

    EXPECT_EQ(trigger("'one_shot', 4000"), (std::pair<i64, i64>{-1, 4000}))
        << "a source index is passed as it stands; one out of range plays nothing";
    // Text is not accepted as a source, but the call doesn't raise an error either: it answers -1
    // twice.
    EXPECT_EQ(trigger("'one_shot', 'there'"), (std::pair<i64, i64>{-1, -1}));
    test::LogCapture log;
    EXPECT_EQ(trigger("'no_such_event'"), (std::pair<i64, i64>{-1, -1}));
    EXPECT_TRUE(log.contains("Orvella event not found: 'no_such_event'"));

    // The Lua global crate still holds the old handle, so this checks a stale unit, not a missing
    // argument.
    kit.world->destroy_unit(crate);
    EXPECT_EQ(trigger("'one_shot', crate"), (std::pair<i64, i64>{-1, -1})) << "a unit that is gone";
    sounds->mute();
    EXPECT_EQ(trigger("'one_shot'"), (std::pair<i64, i64>{-1, -1})) << "a muted world";
    // Muting and clearing differ for a script: a muted world answers -1 twice, while a cleared one
    // makes the call fail with an error.
    clear_script_object(L, "OrvellaWorld", sounds);
    EXPECT_NE(test::run_lua(environment, "OrvellaWorld.trigger_event(w, 'one_shot')")
                  .find("argument 1 must be an OrvellaWorld"),
              std::string::npos);
}

TEST_F(OrvellaWorldScriptTest, OrvellaReachesTheCurrentSystem) {
    // A failed assert inside the chunk comes back as its error text, so an empty result means
    // every line passed. An unknown bus answers a volume of -1, and the setters are checked on the
    // bus state below.
    EXPECT_EQ(test::run_lua(environment, R"(
        Orvella.set_bus_volume('master', -6)
        assert(Orvella.bus_volume('master') == -6)
        assert(Orvella.bus_volume('missing') == -1)
        Orvella.set_bus_pitch('master', 50)
        Orvella.set_bus_reverb_volume('master', -2)
        -- 13 and -1 name no speaker: skipped, the pairs after them still count.
        Orvella.set_bus_speaker_volumes('master', Orvella.FRONT_RIGHT, -3, 13, -4, -1, -5,
                                        Orvella.RIGHT_HEIGHT, -7)
        assert(Orvella.has_environment('cave') == true)
        assert(Orvella.has_environment('nowhere') == false)
        assert(Orvella.has_speaker(Orvella.FRONT_LEFT) == true)
        assert(Orvella.has_speaker(Orvella.FRONT_CENTER) == false, 'a stereo device')
        assert(Orvella.has_speaker(40) == false)
        assert(Orvella.pad_audio_enabled() == false and Orvella.is_playing_bgm() == false)
        Orvella.disable_bgm()
        Orvella.load_bank('bank')
        Orvella.load_master('other')
    )"),
              "");
    const BusState& master_bus = bus("master");
    EXPECT_EQ(master_bus.base_pitch, 50.0f);
    EXPECT_EQ(master_bus.base_reverb, -2.0f);
    // All speakers are walked, not just the two that were set: a value of -4 or -5 on any of them
    // would mean a skipped pair had been written somewhere.
    for (u32 speaker = 0; speaker < speaker_count; ++speaker) {
        f32 expected = speaker == front_right ? -3.0f : speaker == right_height ? -7.0f : 0.0f;
        EXPECT_EQ(master_bus.base_speaker_volumes[speaker], expected) << speaker;
    }
    // The request went to the host once, as the hash of the name, with nothing loaded.
    EXPECT_EQ(host.masters, std::vector<u64>{IdHash64("other").id});

    EXPECT_NE(test::run_lua(environment, "Orvella.update_banks()")
                  .find("Orvella.update_banks() has been removed; calling it is no longer needed."),
              std::string::npos);
    EXPECT_NE(test::run_lua(environment, "Orvella.set_bus_volume('master', 'loud')")
                  .find("Orvella.set_bus_volume: argument 2 must be a number."),
              std::string::npos);
    // Pins the numbers behind the names. The speakers end at 12, which makes the 13 in the calls
    // above the first value past the end.
    EXPECT_EQ(test::run_lua(environment, R"(
        assert(Orvella.FRONT_LEFT == 0 and Orvella.LOW_FREQUENCY == 3 and
               Orvella.BACK_CENTER == 8 and Orvella.RIGHT_HEIGHT == 12)
        assert(OrvellaWorld.CLOSEST_TO_LISTENER == 0 and OrvellaWorld.RANDOM_IN_SHAPE == 1 and
               OrvellaWorld.RANDOM_AROUND_LISTENER == 2 and OrvellaWorld.NOT_POSITIONED == 3)
        assert(OrvellaWorld.LISTENER_3D == 0 and OrvellaWorld.LISTENER_2D == 1)
    )"),
              "");
}

TEST_F(OrvellaWorldScriptTest, OrvellaWithoutASystemOrOutputDoesNothingAndAnswersNil) {
    // Swapped after the tables were registered, so the test passes only if each call asks the host
    // anew.
    host.system = nullptr;
    // The setters pass silently and the two getters answer nil, but has_speaker gives back no
    // value at all, which select('#') tells apart from a nil.
    EXPECT_EQ(test::run_lua(environment, R"(
        Orvella.set_bus_volume('master', -6)
        Orvella.set_bus_pitch('master', 50)
        Orvella.set_bus_reverb_volume('master', -2)
        Orvella.set_bus_speaker_volumes('master', 0, -3)
        Orvella.load_bank('bank')
        assert(Orvella.bus_volume('master') == nil)
        assert(Orvella.has_environment('cave') == nil)
        assert(select('#', Orvella.has_speaker(0)) == 0)
    )"),
              "");
    // The fixture's system still exists, only out of the host's reach. Its bus is at its starting
    // values, so none of the calls found a way to it.
    const BusState& master_bus = bus("master");
    EXPECT_EQ(master_bus.base_volume, 0.0f);
    EXPECT_EQ(master_bus.base_pitch, 0.0f);
    EXPECT_EQ(master_bus.base_speaker_volumes[0], 0.0f);

    // A recording system has no output, as one whose device could not be opened.
    test::SoundSystemRecorder recorder;
    SoundSystem* silent = make_orvella_sound_system(default_allocator(), "", kit.jobs.jobs,
                                                    kit.resources.manager(), nullptr);
    ASSERT_EQ(silent->output(), nullptr);
    host.system = silent;
    // With a system but no output, has_speaker returns one value and it is nil, unlike the empty
    // result without a system.
    EXPECT_EQ(test::run_lua(environment, R"(
        assert(select('#', Orvella.has_speaker(0)) == 1 and Orvella.has_speaker(0) == nil)
    )"),
              "");
    // The fixture's destructor frees only its own system, so this one is deleted here, after the
    // last script call that reaches it through the host.
    delete_object(default_allocator(), silent);
}

TEST_F(OrvellaWorldScriptTest, OrvellaWorldForwardsToTheWorld) {
    // Events triggered without a source share one, the same for both trigger functions. Stopping
    // shows at once in is_playing, with no frame in between.
    EXPECT_EQ(test::run_lua(environment, R"(
        local id, source = OrvellaWorld.trigger_event_user(w, 'loop', 'for', 'someone')
        assert(id >= 0 and OrvellaWorld.is_playing(w, id))
        assert(source == select(2, OrvellaWorld.trigger_event(w, 'one_shot')) and source >= 0)
        OrvellaWorld.pause_all(w)
        OrvellaWorld.resume_all(w, 0.5)
        OrvellaWorld.stop(w, id)
        assert(not OrvellaWorld.is_playing(w, id))
        OrvellaWorld.stop_all(w)
        assert(OrvellaWorld.has_event(w, 'loop') and not OrvellaWorld.has_event(w, 'lost'))
        assert(select(1, OrvellaWorld.trigger_event_user(w, 'lost')) == -1)

        OrvellaWorld.set_listeners(w, 0, 3, 33)
        OrvellaWorld.set_listener_mode(w, 0, OrvellaWorld.LISTENER_2D)
        OrvellaWorld.set_listener_size(w, 0, Vector3(2, 3, 4))
        OrvellaWorld.set_listener(w, 0, Vector3(1, 2, 3))
    )"),
              "");
    // Listeners 0, 3 and 33 set bits 0, 3 and 1, since 33 wraps round at 32: 1 + 8 + 2 = 0b1011.
    EXPECT_EQ(space().listener_mask, 0b1011u) << "listener 33 is listener 1";
    EXPECT_EQ(space().listener.mode, 1u);
    EXPECT_EQ(space().listener.size.z, 4.0f);
    EXPECT_EQ(space().listener.pose.m[3][1], 2.0f);
    EXPECT_EQ(space().listener.pose.m[1][1], 1.0f);
    // A matrix is taken as a whole pose, where the Vector3 above gave a position with identity
    // rotation.
    EXPECT_EQ(test::run_lua(environment, "OrvellaWorld.set_listener(w, 0, "
                                         "Matrix4x4.from_translation(Vector3(5, 0, 0)))"),
              "");
    EXPECT_EQ(space().listener.pose.m[3][0], 5.0f);

    struct Wrong {
        const char* call;
        const char* error;
    };
    // Numbering counts the world as argument 1, so the 5 passed to set_listener is argument 3.
    for (const Wrong& wrong : {
             Wrong{"OrvellaWorld.set_listener(w, 0, 5)",
                   "OrvellaWorld.set_listener: argument 3 must be a Vector3 or a Matrix4x4."},
             Wrong{"OrvellaWorld.has_event(w, 5)", "OrvellaWorld.has_event: argument 2 must be"},
             Wrong{"OrvellaWorld.stop(w, 'x')", "OrvellaWorld.stop: argument 2 must be a number"},
             Wrong{"OrvellaWorld.set_parameter(w, 1, 'p', {})",
                   "OrvellaWorld.set_parameter: argument 4 must be a name"},
         })
        EXPECT_NE(test::run_lua(environment, wrong.call).find(wrong.error), std::string::npos)
            << wrong.call;
}

TEST_F(OrvellaWorldScriptTest, ATextParameterIsStoredAsTheBitsOfItsName) {
    for (const char* surface : {"'grass'", "'mud'"}) {
        // The parameter is set between the trigger and the first frame, so the switch must still
        // be open to it when the event starts its voice.
        ASSERT_EQ(test::run_lua(environment,
                                std::string("local id = OrvellaWorld.trigger_event(w, 'stepped')\n"
                                            "OrvellaWorld.set_parameter(w, id, 'surface', ") +
                                    surface + ")"),
                  "");
        frame();
        ASSERT_EQ(system->voice_count(), 1u) << surface;
        // At 44100 Hz the short tone of 0.1 s is 4410 samples and the long one of 0.5 s is 22050.
        // Grass must give the short one, and mud, which matches no case, the default.
        EXPECT_EQ(system->voice(0).voice->length <= 4410, std::string(surface) == "'grass'")
            << surface << ": the switch compares the name's bits";
        // Stopping and running a frame clears the voice, so the next round again finds exactly
        // one.
        ASSERT_EQ(test::run_lua(environment, "OrvellaWorld.stop_all(w)"), "");
        frame();
    }
}

TEST_F(OrvellaWorldScriptTest, SetEnvironmentSetsOrBlendsAtMostEightPairs) {
    // Returns the reverb straight after the call: the environment reaches the mixer without
    // waiting for a frame.
    auto set = [&](const std::string& arguments) {
        EXPECT_EQ(test::run_lua(environment, "OrvellaWorld.set_environment(w, " + arguments + ")"),
                  "");
        return reverb();
    };
    auto same = [](const xaudio2::ReverbParameters& a, const xaudio2::ReverbParameters& b) {
        return std::memcmp(&a, &b, sizeof a) == 0;
    };
    xaudio2::ReverbParameters cave = set("'cave'");
    xaudio2::ReverbParameters hall = set("'hall'");
    EXPECT_FALSE(same(cave, hall));
    EXPECT_TRUE(same(set("'cave', 0.5"), cave)) << "one weighted environment applies unchanged";
    set("'hall'");
    // Hall is applied just before, so a call that did nothing would leave the wrong reverb and
    // fail. If the ninth pair counted, hall would hold 100 of 108 parts of the weight and the
    // result could not equal cave.
    std::string nine;
    for (int i = 0; i < 8; ++i)
        nine += "'cave', 1, ";
    EXPECT_TRUE(same(set(nine + "'hall', 100"), cave)) << "the ninth pair is left out";
    xaudio2::ReverbParameters even = set("'cave', 0.5, 'hall', 0.5");
    EXPECT_FALSE(same(even, cave));
    EXPECT_FALSE(same(even, hall));
}

TEST_F(OrvellaWorldScriptTest, ScapeSourcesTakeTheirSettingsAndPlayNearTheListener) {
    // The three calls give the pose as a position, a position with a rotation, and a matrix; the
    // settings table comes straight after whichever was used. The sphere's table is empty, so the
    // checks on it read the defaults.
    ASSERT_EQ(test::run_lua(environment, R"(
        sphere = OrvellaWorld.add_sound_scape_source(w, 'loop', Vector3(1, 2, 3), {})
        box = OrvellaWorld.add_sound_scape_source(w, 'one_shot', Vector3(0, 0, 50),
            Quaternion.from_elements(0, 0, 2, 0), {radius = Vector3(1, 2, 3), range = 4,
            positioning = OrvellaWorld.RANDOM_AROUND_LISTENER + 0.7, min_distance = 3,
            max_distance = 1, min_wait = 2, max_wait = 1})
        placed = OrvellaWorld.add_sound_scape_source(w, 'loop',
            Matrix4x4.from_translation(Vector3(7, 0, 0)), {radius = 2, max_wait = 5})
    )"),
              "");
    // The calls return indices into the scape's sources, which is how the globals lead back to the
    // stored descriptions.
    auto global = [&](const char* name) {
        lua_getglobal(L, name);
        u32 value = u32(lua_tonumber(L, -1));
        lua_pop(L, 1);
        return value;
    };
    ASSERT_EQ(sounds->scape->sources.size(), 3u);
    const SoundScapeDescription& sphere = sounds->scape->sources[global("sphere")].description;
    EXPECT_EQ(sphere.event, id32("loop"));
    EXPECT_EQ(sphere.pose.m[3][2], 3.0f);
    EXPECT_EQ(sphere.shape, u32(sound_scape_sphere));
    EXPECT_EQ(sphere.extents[0], 0.0f);
    EXPECT_EQ(sphere.range, 10.0f);
    EXPECT_EQ(sphere.positioning, u32(sound_scape_closest_to_listener));
    EXPECT_EQ(sphere.min_distance, 0.0f);
    EXPECT_EQ(sphere.max_distance, 10.0f);
    EXPECT_EQ(sphere.min_wait, 0.0f);
    EXPECT_EQ(sphere.max_wait, 0.0f);

    const SoundScapeDescription& box = sounds->scape->sources[global("box")].description;
    EXPECT_EQ(box.shape, u32(sound_scape_box));
    // A Vector3 as radius makes a box with those extents, a plain number a sphere whose radius is
    // the first extent.
    EXPECT_EQ(box.extents[1], 2.0f);
    EXPECT_NEAR(box.pose.m[1][1], -1.0f, 1e-5f) << "the rotation after the position";
    EXPECT_EQ(box.pose.m[3][2], 50.0f);
    EXPECT_EQ(box.range, 4.0f);
    // The script passed 2 + 0.7 = 2.7, which is cut to 2.
    EXPECT_EQ(box.positioning, u32(sound_scape_random_around_listener)) << "truncated";
    // The script gave a minimum of 3 and a maximum of 1. The minimum wins, so the range is never
    // inverted; the waits of 2 and 1 are treated the same way.
    EXPECT_EQ(box.max_distance, 3.0f) << "raised to the minimum";
    EXPECT_EQ(box.max_wait, 2.0f) << "raised to the minimum";

    const SoundScapeDescription& placed = sounds->scape->sources[global("placed")].description;
    EXPECT_EQ(placed.pose.m[3][0], 7.0f);
    EXPECT_EQ(placed.extents[0], 2.0f);
    EXPECT_EQ(placed.max_wait, 5.0f);

    // Nothing plays before the listener is placed; then the closest source in range plays.
    frame();
    EXPECT_EQ(system->voice_count(), 0u);
    // Removing 4000 and -1, which name no source, raises no error. The listener then stands 1 from
    // the sphere, inside its range of 10, and 46 from the box, whose range is 4.
    ASSERT_EQ(test::run_lua(environment, R"(
        OrvellaWorld.remove_sound_scape_source(w, placed)
        OrvellaWorld.remove_sound_scape_source(w, 4000)
        OrvellaWorld.remove_sound_scape_source(w, -1)
        OrvellaWorld.set_listener(w, 0, Vector3(1, 2, 4))
    )"),
              "");
    frame();
    ASSERT_EQ(system->voice_count(), 1u);
    EXPECT_GT(system->voice(0).voice->length, 4410u) << "the sphere's loop, not the box's";
    // A removed source stays in the array, marked disabled, so the indices that scripts hold for
    // the others don't shift.
    EXPECT_EQ(sounds->scape->sources[global("placed")].state, u32(sound_scape_source_disabled));

    EXPECT_NE(test::run_lua(environment,
                            "OrvellaWorld.add_sound_scape_source(w, 'loop', Vector3(0, 0, 0))")
                  .find("OrvellaWorld.add_sound_scape_source: argument 4 must be a table"),
              std::string::npos);
    EXPECT_NE(test::run_lua(environment, "OrvellaWorld.add_sound_scape_source(w, 'loop', "
                                         "Vector3(0, 0, 0), Quaternion.identity())")
                  .find("argument 5 must be a table"),
              std::string::npos);
    // Last on purpose: muting takes the scape away, so sounds->scape can't be read after this.
    // Adding then returns no value at all, and removing does nothing.
    sounds->mute();
    EXPECT_EQ(test::run_lua(environment, R"(
        assert(select('#', OrvellaWorld.add_sound_scape_source(w, 'loop', Vector3(0, 0, 0), {}))
               == 0)
        OrvellaWorld.remove_sound_scape_source(w, 0)
    )"),
              "");
}

} // namespace
} // namespace korvalin
