/*
 * Tests the sound system against a test audio device, with masters and banks written by the data
 * writer and served by a real resource manager. A test installs a device, usually builds a system
 * through the fixture, drives it with calls and updates, and then reads its state, the device's
 * activity counts or the captured log. The device has to be installed before the system is built,
 * because building opens it. Bus levels, bank changes and a changed default device take effect
 * only at a later update or refresh, so several tests look both before and after it.
 */
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "platform/xaudio2/device_notifier.h"
#include "sound/environment.h"
#include "sound/orvella_sound_system.h"
#include "sound/sound_output.h"
#include "tests/sound/sound_fixtures.h"
#include "tests/support/job_pool.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace korvalin {
namespace {

using test::InstalledTestDevice;
using xaudio2::test_device_activity;
using xaudio2::TestDevice;

// A sound system over the small project, loaded through a real resource manager.
class SoundSystemTest : public testing::Test {
protected:
    // TearDown runs before the fixture's members are destroyed, so the system goes while the job
    // pool and the resources it was built on still exist. The pointer is null where a test has
    // deleted the system itself or never stored one.
    void TearDown() override { delete_object(default_allocator(), system); }

    // Loads the master and builds the system on the installed device.
    OrvellaSoundSystem& build(const std::string& master_text = test::small_master) {
        // The master gets a fixed name here, so this suits one call per test. A test that needs
        // several systems adds the master once and calls make() for each.
        resources.add("orvella_master", "master", data_writer::orvella_master(master_text));
        return make();
    }

    // A system over the master loaded already.
    OrvellaSoundSystem& make() {
        void* master =
            resources.manager().get(IdHash64("orvella_master").id, IdHash64("master").id);
        // The pointer is overwritten without deleting what it held, so a test that makes a second
        // system has to delete the first one before.
        system = static_cast<OrvellaSoundSystem*>(
            make_orvella_sound_system(default_allocator(), "", jobs.jobs, resources.manager(),
                                      static_cast<OrvellaProject*>(master)));
        EXPECT_NE(system, nullptr);
        return *system;
    }

    void add_bank(const char* name, const std::string& text) {
        // Only the bank's own data becomes a resource; the part written for streaming is left out.
        // With a system already built, the new sounds are found only after an update or
        // refresh_banks().
        resources.add("orvella_bank", name, data_writer::orvella_bank(text).data);
    }

    const SoundIndexEntry* indexed(const char* name) const {
        // Needs a system to be built. The result is null for a sound that no indexed bank holds.
        return system->sound_index().get(data_writer::id_of(name));
    }

    test::JobPool jobs{1};
    test::MemoryResources resources;
    OrvellaSoundSystem* system = nullptr;
};

TEST_F(SoundSystemTest, OpensTheDefaultDeviceWithItsSpeakersAndRendersSilence) {
    TestDevice device;
    device.channels = 6;
    InstalledTestDevice installed(device);
    OrvellaSoundSystem& sound = build();
    SoundOutput* output = sound.output();
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->sample_rate, 44100u);
    // The layout is compared by address: the system hands out the one inside its output and not a
    // copy.
    ASSERT_EQ(sound.speaker_layout(), &output->layout);
    EXPECT_EQ(output->layout.channel_count, 6u);
    EXPECT_TRUE(output->layout.has(side_left)) << "the device's standard 5.1 mask";
    EXPECT_EQ(test_device_activity().channels, 6u);

    sound.update(0.016f);
    sound.update(0.016f);
    EXPECT_EQ(sound.frame_counter(), 2u);
    // The f32 step is widened to f64 before it is added up, so the expected value is twice the
    // widened 0.016f and not the f64 value 0.032.
    EXPECT_DOUBLE_EQ(sound.time(), f64(0.016f) * 2);

    // 882 frames are 20 ms at 44100 Hz, or 5292 samples over six channels. They start at 1, so a
    // sample that render() does not write fails the count of zeros below.
    std::vector<float> out(882 * 6, 1.0f);
    output->engine->render(out.data(), 882);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), long(out.size()));
}

TEST_F(SoundSystemTest, BusStatesStartFromTheProject) {
    InstalledTestDevice installed;
    OrvellaSoundSystem& sound = build();
    BusStateTable* buses = sound.bus_states();
    ASSERT_NE(buses, nullptr);
    ASSERT_EQ(buses->count, 2u);
    const BusState& effects = buses->states()[1];
    EXPECT_EQ(effects.base_volume, -6.0f);
    EXPECT_EQ(effects.base_pitch, 100.0f);
    EXPECT_EQ(effects.base_reverb, -12.0f);
    // The base values come from the project at once, but the resulting volume is worked out in an
    // update, and none has run yet.
    EXPECT_EQ(effects.volume, 0.0f);
    EXPECT_EQ(effects.base_speaker_volumes[0], 0.0f);
}

TEST_F(SoundSystemTest, WithoutADeviceTheSystemRunsSilently) {
    TestDevice device;
    device.present = false;
    InstalledTestDevice installed(device);
    OrvellaSoundSystem& sound = build();
    EXPECT_EQ(sound.output(), nullptr);
    EXPECT_EQ(sound.speaker_layout(), nullptr);
    // Time and frames have to go on without an output, so a machine with no sound device still
    // runs the same update.
    sound.update(0.5f);
    EXPECT_EQ(sound.frame_counter(), 1u);
    EXPECT_EQ(test_device_activity().opens, 0u);
}

TEST_F(SoundSystemTest, ADeviceThatRefuses44100OpensAt48000) {
    TestDevice device;
    // Refusing just this rate shows the order of the attempts: 44100 comes first, and 48000 is the
    // fallback.
    device.refused_rates = {44100};
    InstalledTestDevice installed(device);
    OrvellaSoundSystem& sound = build();
    ASSERT_NE(sound.output(), nullptr);
    EXPECT_EQ(sound.output()->sample_rate, 48000u);
    EXPECT_EQ(test_device_activity().rate, 48000u);
}

TEST_F(SoundSystemTest, AnOutputThatFailsToInitialiseIsReleasedWhole) {
    // The master is added once, outside the loop, and each round calls make() instead of build(),
    // which would add it again.
    resources.add("orvella_master", "master", data_writer::orvella_master(test::small_master));
    // Each round fails a different step of opening the output: both sample rates, the engine's
    // initialisation, the submix voice, then the effect parameters.
    for (int fault = 0; fault < 4; ++fault) {
        TestDevice device;
        if (fault == 0)
            device.refused_rates = {44100, 48000};
        device.fail_initialize = fault == 1;
        device.fail_submix_voice = fault == 2;
        device.fail_effect_parameters = fault == 3;
        InstalledTestDevice installed(device);
        test::LogCapture log;
        OrvellaSoundSystem& sound = make();
        EXPECT_EQ(sound.output(), nullptr) << fault;
        // Comparing the two counts, rather than expecting a fixed number, suits every fault,
        // whether or not the device had been opened when it struck.
        EXPECT_EQ(test_device_activity().opens, test_device_activity().closes) << fault;
        EXPECT_TRUE(log.contains("No audio device could be opened")) << fault;
        // The system is deleted inside the round, while this round's device is still installed,
        // and before make() overwrites the pointer.
        delete_object(default_allocator(), system);
        system = nullptr;
    }
}

TEST_F(SoundSystemTest, ADefaultDeviceChangeRebuildsTheOutputInTheNextUpdate) {
    InstalledTestDevice installed;
    OrvellaSoundSystem& sound = build();
    ASSERT_NE(sound.output(), nullptr);
    xaudio2::notify_default_device_changed();
    // The notice only marks the output as lost. Nothing is closed or opened until the next update,
    // as the count of opens shows.
    EXPECT_EQ(sound.output()->lost.load(), 1u);
    EXPECT_EQ(test_device_activity().opens, 1u);

    sound.update(0.016f);
    ASSERT_NE(sound.output(), nullptr);
    EXPECT_EQ(sound.output()->lost.load(), 0u);
    EXPECT_EQ(test_device_activity().closes, 1u);
    EXPECT_EQ(test_device_activity().opens, 2u);
    // A second update must find the mark cleared, or the output would be rebuilt in every frame.
    sound.update(0.016f);
    EXPECT_EQ(test_device_activity().opens, 2u) << "once";
}

TEST_F(SoundSystemTest, AResetRequestRebuildsTheOutputWhateverItsState) {
    TestDevice device;
    device.present = false;
    // Held by pointer so that the device can be replaced in the middle of the test, while the
    // system stays.
    std::unique_ptr<InstalledTestDevice> installed = std::make_unique<InstalledTestDevice>(device);
    OrvellaSoundSystem& sound = build();
    ASSERT_EQ(sound.output(), nullptr);

    // A device appears: a reset opens it.
    installed.reset();
    // The old device has to be gone by now. Assigning without the reset() above would construct
    // the new one first and destroy the old one after it, so the two would overlap.
    installed = std::make_unique<InstalledTestDevice>();
    sound.request_device_reset();
    sound.update(0.016f);
    ASSERT_NE(sound.output(), nullptr);
    EXPECT_EQ(test_device_activity().opens, 1u);

    // An open output is shut down and opened again.
    sound.request_device_reset();
    // This output was neither lost nor missing, so the request alone is enough to have it closed
    // and opened again.
    sound.update(0.016f);
    ASSERT_NE(sound.output(), nullptr);
    EXPECT_EQ(test_device_activity().closes, 1u);
    EXPECT_EQ(test_device_activity().opens, 2u);
}

TEST_F(SoundSystemTest, NoNoticeReachesADestroyedSystem) {
    InstalledTestDevice installed;
    build();
    // Deleting the system has to end its registration for device notices, because the notice below
    // is sent while the test device is still installed.
    delete_object(default_allocator(), system);
    system = nullptr;
    // The address sanitizer would report a notice delivered to the freed system.
    xaudio2::notify_default_device_changed();
}

TEST_F(SoundSystemTest, ADamagedMasterGivesNoSystem) {
    InstalledTestDevice installed;
    // "low" is bus 0 and names bus 1 as its parent, which breaks the rule that a parent comes
    // before its children. The writer lets this through, and the check refuses it.
    std::string master = data_writer::orvella_master("bus low parent=high\nbus high\n");
    resources.add("orvella_master", "broken", master);
    test::LogCapture log;
    // The factory is called directly because make() expects a system and dereferences it. The
    // fixture's pointer stays null.
    SoundSystem* made =
        make_orvella_sound_system(default_allocator(), "", jobs.jobs, resources.manager(),
                                  static_cast<OrvellaProject*>(resources.manager().get(
                                      IdHash64("orvella_master").id, IdHash64("broken").id)));
    EXPECT_EQ(made, nullptr);
    EXPECT_TRUE(log.contains("The sound master is damaged: bus 0 has parent 1, which does not "
                             "come before it"));
    // The master is checked before the audio engine is created, so a refused one leaves nothing to
    // release.
    EXPECT_EQ(test_device_activity().create_engine_calls, 0u);
}

TEST_F(SoundSystemTest, OfTwoBanksWithOneSoundTheOneListedLastWins) {
    InstalledTestDevice installed;
    // At 44100 Hz, 0.01 s gives 441 frames and 0.02 s gives 882, so the frame count tells which
    // bank's "beep" was kept.
    add_bank("first", "sound beep tone 440 0.01\nsound only_first tone 220 0.01\n");
    add_bank("second", "sound beep tone 880 0.02\n");
    build();

    Array<u64> names(default_allocator());
    // The manager decides the order of the banks, which need not be the order they were added in.
    // The test asks for it and expects the winner to be the last name in the list.
    resources.manager().resource_names(IdHash64("orvella_bank").id, names);
    ASSERT_EQ(names.size(), 2u);
    ASSERT_NE(indexed("beep"), nullptr);
    EXPECT_EQ(indexed("beep")->bank, names[1]);
    EXPECT_EQ(indexed("beep")->record->frames, names[1] == IdHash64("second").id ? 882u : 441u);
    ASSERT_NE(indexed("only_first"), nullptr);
    // The choice is made sound by sound: the bank that may lose "beep" still supplies the sound
    // that it alone holds.
    EXPECT_EQ(indexed("only_first")->bank, IdHash64("first").id);
    EXPECT_EQ(indexed("only_first")->record->format.sample_rate, 44100u);
    EXPECT_EQ(indexed("nothing"), nullptr);
}

TEST_F(SoundSystemTest, AnUnloadedBanksSoundsLeaveAtTheNextRefresh) {
    InstalledTestDevice installed;
    add_bank("first", "sound beep tone 440 0.01\n");
    OrvellaSoundSystem& sound = build();
    add_bank("second", "sound boop tone 440 0.01\n");
    EXPECT_EQ(indexed("boop"), nullptr) << "not refreshed yet";
    // An update looks for bank changes by itself, so a bank added while the system runs needs no
    // explicit refresh.
    sound.update(0.016f);
    ASSERT_NE(indexed("boop"), nullptr);

    resources.remove("orvella_bank", "first");
    // Removing the bank leaves the index as it was until the refresh. Only the pointer is compared
    // here, as the entry's bank is already gone.
    EXPECT_NE(indexed("beep"), nullptr);
    sound.refresh_banks();
    EXPECT_EQ(indexed("beep"), nullptr);
    EXPECT_NE(indexed("boop"), nullptr);
}

TEST_F(SoundSystemTest, UnchangedCountersRebuildNothing) {
    // A bank with a damaged entry logs whenever it is indexed: the log counts rebuilds.
    InstalledTestDevice installed;
    data_writer::BankBytes bank = data_writer::orvella_bank("sound beep tone 440 0.01\n");
    // The entries start at byte 8, and the record offset is eight bytes into an entry. 0x7FFFFFF0
    // is far beyond the data, so this entry is reported each time the bank is indexed.
    test::set_word(bank.data, 8 + 8, 0x7FFFFFF0); // the entry's record offset
    resources.add("orvella_bank", "damaged", bank.data);
    test::LogCapture log;
    OrvellaSoundSystem& sound = build();
    auto rebuilds = [&] {
        std::vector<std::string> lines = log.lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("lies outside it") != std::string::npos;
        });
    };
    // The first rebuild is the one made while the system is built.
    EXPECT_EQ(rebuilds(), 1);
    sound.update(0.016f);
    sound.refresh_banks();
    EXPECT_EQ(rebuilds(), 1);
    // Another type's load moves the global counter only.
    resources.add("lua", "script", "x");
    sound.refresh_banks();
    EXPECT_EQ(rebuilds(), 1);
    // A new bank causes a full rebuild: the damaged bank is indexed again although it has not
    // changed, and so logs a second time.
    add_bank("more", "sound boop tone 440 0.01\n");
    sound.refresh_banks();
    EXPECT_EQ(rebuilds(), 2);
}

TEST_F(SoundSystemTest, DamagedBanksAreLeftOutWhereTheyAreDamaged) {
    // One good sound and one to damage: the damaged one (or the whole bank) is left out.
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
        bool good_sound_kept;
        const char* message;
    };
    // The bank has an eight-byte head and 24 bytes per entry, so the second entry starts at byte
    // 32.
    const u32 second_entry = 8 + 24;
    // The first word of a bank is its entry count; a bad count costs the whole bank, while a bad
    // record costs one sound. The offset 0x7FFFFFF0 is a multiple of 16 and fails only by its
    // range, whereas 2 is in range but off the boundary. The last case follows the entry to its
    // record and changes the word four bytes into it.
    const Case cases[] = {
        {"an entry table past the end", [](std::string& b) { test::set_word(b, 0, 1000); }, false,
         "its 1000 entries run past its data"},
        {"a record past the end",
         [&](std::string& b) { test::set_word(b, second_entry + 8, 0x7FFFFFF0); }, true,
         "lies outside it"},
        {"a record off its boundary",
         [&](std::string& b) { test::set_word(b, second_entry + 8, 2); }, true, "lies outside it"},
        {"audio past the end",
         [&](std::string& b) {
             u32 record = test::word_at(b, second_entry + 8);
             test::set_word(b, record + 4, 0x7FFFFFFF);
         },
         true, "lies outside it"},
    };
    InstalledTestDevice installed;
    build("");
    for (const Case& c : cases) {
        // Written anew for each case, so that one case's damage does not carry over to the next.
        data_writer::BankBytes bank =
            data_writer::orvella_bank("sound good tone 440 0.01\nsound bad tone 440 0.01\n");
        c.damage(bank.data);
        std::string name = std::string("bank ") + c.what;
        // A new capture for each case, because several cases expect the same message and an
        // earlier one must not satisfy a later one.
        test::LogCapture log;
        resources.add("orvella_bank", name.c_str(), bank.data);
        system->refresh_banks();
        EXPECT_EQ(indexed("good") != nullptr, c.good_sound_kept) << c.what;
        EXPECT_EQ(indexed("bad"), nullptr) << c.what;
        EXPECT_TRUE(log.contains(c.message)) << c.what;
        // The bank has to go before the next case, or "good" could still be found in it and hide a
        // bank that was left out wrongly.
        resources.remove("orvella_bank", name.c_str());
    }

    // A streamed sound's record holds the beginning of its audio, which plays first: that too
    // must lie inside the bank.
    data_writer::BankBytes streamed = data_writer::orvella_bank("sound far tone 440 0.01 stream\n");
    resources.add("orvella_bank", "streamed", streamed.data);
    system->refresh_banks();
    ASSERT_NE(indexed("far"), nullptr);
    // The undamaged bank is indexed first, which shows that the sound is found and that its entry
    // gives the size of the streamed part.
    EXPECT_EQ(indexed("far")->stream_size, streamed.stream.size());
    resources.remove("orvella_bank", "streamed");
    // This bank has a single entry, so its record offset is at byte 16.
    u32 record = test::word_at(streamed.data, 8 + 8);
    test::set_word(streamed.data, record + 4, 0x7FFFFFFF);
    test::LogCapture log;
    resources.add("orvella_bank", "streamed past its end", streamed.data);
    system->refresh_banks();
    EXPECT_EQ(indexed("far"), nullptr);
    EXPECT_TRUE(log.contains("lies outside it"));
}

TEST_F(SoundSystemTest, AParentsLevelsReachItsChildrenInTheNextUpdate) {
    InstalledTestDevice installed;
    OrvellaSoundSystem& sound = build();
    const u32 master = IdHash32("master").id;
    const u32 effects = IdHash32("effects").id;
    sound.set_bus_volume(master, -10.0f);
    sound.set_bus_pitch(master, 50.0f);
    sound.set_bus_reverb_volume(master, -1.0f);
    sound.set_bus_speaker_volume(master, front_right, -2.0f);
    sound.set_bus_speaker_volume(effects, front_right, -3.0f);
    sound.set_bus_speaker_volume(effects, speaker_count, -9.0f); // no such speaker
    // The reference is taken before the update and read after it, so the update has to write the
    // bus states in place.
    const BusState& child = sound.bus_states()->states()[1];
    EXPECT_EQ(child.volume, 0.0f) << "not before the update";
    sound.update(0.016f);
    // Levels add up from parent to child: -10 and -6 give -16, pitch 50 and 100 give 150, reverb
    // -1 and -12 give -13, and the right speaker's -2 and -3 give -5. The left speaker was never
    // set and stays at 0.
    EXPECT_EQ(child.volume, -16.0f);
    EXPECT_EQ(child.pitch, 150.0f);
    EXPECT_EQ(child.reverb, -13.0f);
    EXPECT_EQ(child.speaker_volumes[front_right], -5.0f);
    EXPECT_EQ(child.speaker_volumes[front_left], 0.0f);
    EXPECT_EQ(sound.bus_volume(master), -10.0f);
    EXPECT_EQ(sound.bus_volume(effects), -6.0f) << "the base value";

    test::LogCapture log;
    const u32 missing = IdHash32("missing").id;
    // An unknown bus reads as -1.0, and the log line tells this apart from a bus that was set to
    // that level.
    EXPECT_EQ(sound.bus_volume(missing), -1.0f);
    EXPECT_TRUE(log.contains("Failed to find the bus"));
    // A new capture is needed because the first one already holds the message. Of the four
    // setters, only set_bus_volume reports an unknown bus; the other three ignore it silently.
    test::LogCapture quiet;
    sound.set_bus_pitch(missing, 1.0f);
    sound.set_bus_reverb_volume(missing, 1.0f);
    sound.set_bus_speaker_volume(missing, 0, 1.0f);
    EXPECT_FALSE(quiet.contains("Failed to find the bus"));
    sound.set_bus_volume(missing, 1.0f);
    EXPECT_TRUE(quiet.contains("Failed to find the bus"));
}

TEST_F(SoundSystemTest, EnvironmentsSetTheOneReverb) {
    InstalledTestDevice installed;
    OrvellaSoundSystem& sound = build();
    const u32 cave = IdHash32("cave").id;
    const u32 hall = IdHash32("hall").id;
    EXPECT_TRUE(sound.has_environment(cave));
    EXPECT_FALSE(sound.has_environment(IdHash32("missing").id));
    // Reads the parameters back from the reverb voice, so the test sees what reached the effect
    // and not what the system believes it has set.
    auto reverb = [&] {
        xaudio2::ReverbParameters now{};
        EXPECT_FALSE(xaudio2::failed(
            sound.output()->reverb_voice->get_effect_parameters(0, &now, sizeof now)));
        return now;
    };
    auto native = [](const Environment& room) {
        xaudio2::ReverbParameters converted{};
        xaudio2::reverb_convert_i3dl2_to_native(room, &converted);
        return converted;
    };
    // The helper above dereferences the output, so the test stops here without one.
    ASSERT_NE(sound.output(), nullptr);
    const xaudio2::ReverbParameters start = reverb();

    sound.set_environment(0, IdHash32("missing").id);
    xaudio2::ReverbParameters now = reverb();
    EXPECT_EQ(std::memcmp(&start, &now, sizeof now), 0) << "an unknown name changes nothing";
    sound.set_environment(0, cave);
    xaudio2::ReverbParameters expected = native(*sound.sections().find_environment(cave));
    now = reverb();
    EXPECT_EQ(std::memcmp(&expected, &now, sizeof now), 0);

    const u32 names[] = {cave, hall};
    // The weights need not add up to 1. Each counts as its share of the sum, so 1 and 1 put the
    // blend halfway, at 0.5.
    const f32 weights[] = {1, 1};
    sound.blend_environments(0, 2, names, weights);
    // The two rooms are blended as I3DL2 values and then converted once. Converting each and
    // blending the results need not give the same bytes.
    expected = native(lerp_i3dl2(*sound.sections().find_environment(cave),
                                 *sound.sections().find_environment(hall), 0.5f));
    now = reverb();
    EXPECT_EQ(std::memcmp(&expected, &now, sizeof now), 0);
}

TEST_F(SoundSystemTest, SpacesAndSourcesComeFromTheirPoolsUntilFull) {
    InstalledTestDevice installed;
    OrvellaSoundSystem& sound = build("");
    std::vector<u32> spaces;
    for (u32 i = 0; i < OrvellaSoundSystem::max_sound_spaces; ++i)
        spaces.push_back(sound.create_sound_space());
    EXPECT_EQ(spaces.front(), 0u);
    EXPECT_EQ(spaces.back(), OrvellaSoundSystem::max_sound_spaces - 1);
    test::LogCapture log;
    EXPECT_EQ(sound.create_sound_space(), no_index);
    EXPECT_TRUE(log.contains("All 8 sound spaces are in use"));

    std::vector<u32> sources;
    // Sources alternate between the first two spaces, the even ones in space 0 and the odd ones in
    // space 1, so each holds 1024. The last one, 2047, belongs to space 1.
    for (u32 i = 0; i < OrvellaSoundSystem::max_sources; ++i)
        sources.push_back(sound.create_source(spaces[i % 2]));
    EXPECT_EQ(sources.back(), OrvellaSoundSystem::max_sources - 1);
    EXPECT_EQ(sound.create_source(spaces[0]), no_index);
    EXPECT_TRUE(log.contains("All 2048 sound sources are in use"));

    // Destroying a space frees its sources; a second destroy does nothing.
    sound.destroy_sound_space(spaces[1]);
    // If this second call freed the space again, the pool would hold its index twice. Of the two
    // creations below, one then succeeds and the next has to fail.
    sound.destroy_sound_space(spaces[1]);
    EXPECT_EQ(sound.sound_space(spaces[1]), nullptr);
    EXPECT_EQ(sound.source(sources[1]), nullptr);
    EXPECT_NE(sound.source(sources[0]), nullptr);
    EXPECT_EQ(sound.create_sound_space(), spaces[1]);
    EXPECT_EQ(sound.create_sound_space(), no_index) << "the space went back once";
    // Destroying space 1 freed its sources in ascending order, 1, 3 and so on up to 2047. The pool
    // hands out the last one freed, so 2047 comes back first.
    EXPECT_EQ(sound.create_source(spaces[7]), sources.back()) << "the last freed comes first";

    // A space or source not in use, or out of range, takes nothing.
    EXPECT_EQ(sound.create_source(no_index), no_index);
    sound.destroy_source(no_index);
    // Source 1 was freed along with its space and has not been handed out again. Like the calls
    // around it, this one only has to return without harm.
    sound.destroy_source(sources[1]);
    sound.destroy_sound_space(OrvellaSoundSystem::max_sound_spaces);
}

TEST_F(SoundSystemTest, SourcesAreActiveInTheFrameTheyAreMadeAndKeepTheirPose) {
    InstalledTestDevice installed;
    OrvellaSoundSystem& sound = build("");
    u32 space = sound.create_sound_space();
    u32 source = sound.create_source(space);
    EXPECT_TRUE(sound.is_source_active(source));
    sound.update(0.016f);
    // A source counts as active in the frame it is made, even with nothing playing. One update
    // ends that, since this one has no sound to keep it active.
    EXPECT_FALSE(sound.is_source_active(source));
    EXPECT_FALSE(sound.is_source_active(no_index));

    // The pose gives position, forward and up. The position goes to row 3 of the matrix, so
    // m[3][1] is its y, 2. Forward y crossed with up z gives x for row 0.
    sound.set_source_pose(source, {{1, 2, 3}, {0, 1, 0}, {0, 0, 1}});
    const SoundSource& placed = *sound.source(source);
    EXPECT_TRUE(placed.has_pose);
    EXPECT_EQ(placed.pose.m[3][1], 2.0f);
    EXPECT_EQ(placed.pose.m[0][0], 1.0f) << "forward x up is the x axis";
    // Clearing only drops the flag, so has_pose has to be read before the matrix is used.
    sound.clear_source_pose(source);
    EXPECT_FALSE(placed.has_pose);
    EXPECT_EQ(placed.pose.m[3][1], 2.0f) << "the pose stays";
}

TEST_F(SoundSystemTest, ASpaceHasOneListener) {
    InstalledTestDevice installed;
    OrvellaSoundSystem& sound = build("");
    u32 space = sound.create_sound_space();
    const SoundSpace& made = *sound.sound_space(space);
    EXPECT_EQ(made.listener_mask, 1u);
    SoundPose pose{{0, 0, 5}, {0, 1, 0}, {0, 0, 1}};
    // Listener indices other than 0 are ignored, so neither of these two calls may change the only
    // listener.
    sound.set_listener_pose(space, 1, pose);
    sound.set_listener_mode(space, 1, 1);
    EXPECT_EQ(made.listener.pose.m[3][2], 0.0f) << "listener 1 is not there";
    EXPECT_EQ(made.listener.mode, 0u);
    sound.set_listener_pose(space, 0, pose);
    sound.set_listener_mode(space, 0, 1);
    sound.set_listener_size(space, 0, {2, 1, 0});
    sound.set_listener_mask(space, 6);
    EXPECT_EQ(made.listener.pose.m[3][2], 5.0f);
    // The inverse is kept up to date with the pose. These axes give no rotation, so the inverse
    // position is simply the negated one, 0, 0, -5.
    EXPECT_EQ(made.listener.inverse_pose.m[3][2], -5.0f);
    EXPECT_EQ(made.listener.mode, 1u);
    EXPECT_EQ(made.listener.size.x, 2.0f);
    // The mask is replaced and not added to: combined with the initial 1, it would be 7.
    EXPECT_EQ(made.listener_mask, 6u);

    // A space made again starts with a fresh listener.
    sound.destroy_sound_space(space);
    EXPECT_EQ(sound.create_sound_space(), space);
    // The space came back with the same index, so the reference taken at the start shows the state
    // of the new one.
    EXPECT_EQ(made.listener.mode, 0u);
    EXPECT_EQ(made.listener.pose.m[3][2], 0.0f);
    EXPECT_EQ(made.listener_mask, 1u);
}

TEST_F(SoundSystemTest, TheListenerAnswersForItsInterfaces) {
    InstalledTestDevice installed;
    OrvellaSoundSystem& sound = build("");
    // The listener lives on the stack, so its reference count must not decide when it is
    // destroyed. release() answers 1 and does not reach zero.
    DeviceChangeListener listener(sound);
    void* object = nullptr;
    EXPECT_EQ(listener.query_interface(xaudio2::InterfaceId::notification_client, &object),
              xaudio2::ok);
    EXPECT_EQ(object, &listener);
    EXPECT_EQ(listener.add_ref(), 2u);
    EXPECT_EQ(listener.release(), 1u);
}

} // namespace
} // namespace korvalin
