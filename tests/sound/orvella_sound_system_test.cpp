#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "platform/xaudio2/device_notifier.h"
#include "sound/orvella_sound_system.h"
#include "sound/sound_output.h"
#include "tests/sound/sound_fixtures.h"
#include "tests/support/job_pool.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_resources.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    void TearDown() override { delete_object(default_allocator(), system); }

    // Loads the master and builds the system on the installed device.
    OrvellaSoundSystem& build(const std::string& master_text = test::small_master) {
        resources.add("orvella_master", "master", data_writer::orvella_master(master_text));
        return make();
    }

    // A system over the master loaded already.
    OrvellaSoundSystem& make() {
        void* master =
            resources.manager().get(IdHash64("orvella_master").id, IdHash64("master").id);
        system = static_cast<OrvellaSoundSystem*>(
            make_orvella_sound_system(default_allocator(), "", jobs.jobs, resources.manager(),
                                      static_cast<OrvellaProject*>(master)));
        EXPECT_NE(system, nullptr);
        return *system;
    }

    void add_bank(const char* name, const std::string& text) {
        resources.add("orvella_bank", name, data_writer::orvella_bank(text).data);
    }

    const SoundIndexEntry* indexed(const char* name) const {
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
    ASSERT_EQ(sound.speaker_layout(), &output->layout);
    EXPECT_EQ(output->layout.channel_count, 6u);
    EXPECT_TRUE(output->layout.has(side_left)) << "the device's standard 5.1 mask";
    EXPECT_EQ(test_device_activity().channels, 6u);

    sound.update(0.016f);
    sound.update(0.016f);
    EXPECT_EQ(sound.frame_counter(), 2u);
    EXPECT_DOUBLE_EQ(sound.time(), f64(0.016f) * 2);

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
    sound.update(0.5f);
    EXPECT_EQ(sound.frame_counter(), 1u);
    EXPECT_EQ(test_device_activity().opens, 0u);
}

TEST_F(SoundSystemTest, ADeviceThatRefuses44100OpensAt48000) {
    TestDevice device;
    device.refused_rates = {44100};
    InstalledTestDevice installed(device);
    OrvellaSoundSystem& sound = build();
    ASSERT_NE(sound.output(), nullptr);
    EXPECT_EQ(sound.output()->sample_rate, 48000u);
    EXPECT_EQ(test_device_activity().rate, 48000u);
}

TEST_F(SoundSystemTest, AnOutputThatFailsToInitialiseIsReleasedWhole) {
    resources.add("orvella_master", "master", data_writer::orvella_master(test::small_master));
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
        EXPECT_EQ(test_device_activity().opens, test_device_activity().closes) << fault;
        EXPECT_TRUE(log.contains("No audio device could be opened")) << fault;
        delete_object(default_allocator(), system);
        system = nullptr;
    }
}

TEST_F(SoundSystemTest, ADefaultDeviceChangeRebuildsTheOutputInTheNextUpdate) {
    InstalledTestDevice installed;
    OrvellaSoundSystem& sound = build();
    ASSERT_NE(sound.output(), nullptr);
    xaudio2::notify_default_device_changed();
    EXPECT_EQ(sound.output()->lost.load(), 1u);
    EXPECT_EQ(test_device_activity().opens, 1u);

    sound.update(0.016f);
    ASSERT_NE(sound.output(), nullptr);
    EXPECT_EQ(sound.output()->lost.load(), 0u);
    EXPECT_EQ(test_device_activity().closes, 1u);
    EXPECT_EQ(test_device_activity().opens, 2u);
    sound.update(0.016f);
    EXPECT_EQ(test_device_activity().opens, 2u) << "once";
}

TEST_F(SoundSystemTest, AResetRequestRebuildsTheOutputWhateverItsState) {
    TestDevice device;
    device.present = false;
    std::unique_ptr<InstalledTestDevice> installed = std::make_unique<InstalledTestDevice>(device);
    OrvellaSoundSystem& sound = build();
    ASSERT_EQ(sound.output(), nullptr);

    // A device appears: a reset opens it.
    installed.reset();
    installed = std::make_unique<InstalledTestDevice>();
    sound.request_device_reset();
    sound.update(0.016f);
    ASSERT_NE(sound.output(), nullptr);
    EXPECT_EQ(test_device_activity().opens, 1u);

    // An open output is shut down and opened again.
    sound.request_device_reset();
    sound.update(0.016f);
    ASSERT_NE(sound.output(), nullptr);
    EXPECT_EQ(test_device_activity().closes, 1u);
    EXPECT_EQ(test_device_activity().opens, 2u);
}

TEST_F(SoundSystemTest, NoNoticeReachesADestroyedSystem) {
    InstalledTestDevice installed;
    build();
    delete_object(default_allocator(), system);
    system = nullptr;
    // The address sanitizer would report a notice delivered to the freed system.
    xaudio2::notify_default_device_changed();
}

TEST_F(SoundSystemTest, ADamagedMasterGivesNoSystem) {
    InstalledTestDevice installed;
    std::string master = data_writer::orvella_master("bus low parent=high\nbus high\n");
    resources.add("orvella_master", "broken", master);
    test::LogCapture log;
    SoundSystem* made =
        make_orvella_sound_system(default_allocator(), "", jobs.jobs, resources.manager(),
                                  static_cast<OrvellaProject*>(resources.manager().get(
                                      IdHash64("orvella_master").id, IdHash64("broken").id)));
    EXPECT_EQ(made, nullptr);
    EXPECT_TRUE(log.contains("The sound master is damaged: bus 0 has parent 1, which does not "
                             "come before it"));
    EXPECT_EQ(test_device_activity().create_engine_calls, 0u);
}

TEST_F(SoundSystemTest, OfTwoBanksWithOneSoundTheOneListedLastWins) {
    InstalledTestDevice installed;
    add_bank("first", "sound beep tone 440 0.01\nsound only_first tone 220 0.01\n");
    add_bank("second", "sound beep tone 880 0.02\n");
    build();

    Array<u64> names(default_allocator());
    resources.manager().resource_names(IdHash64("orvella_bank").id, names);
    ASSERT_EQ(names.size(), 2u);
    ASSERT_NE(indexed("beep"), nullptr);
    EXPECT_EQ(indexed("beep")->bank, names[1]);
    EXPECT_EQ(indexed("beep")->record->frames, names[1] == IdHash64("second").id ? 882u : 441u);
    ASSERT_NE(indexed("only_first"), nullptr);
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
    sound.update(0.016f);
    ASSERT_NE(indexed("boop"), nullptr);

    resources.remove("orvella_bank", "first");
    EXPECT_NE(indexed("beep"), nullptr);
    sound.refresh_banks();
    EXPECT_EQ(indexed("beep"), nullptr);
    EXPECT_NE(indexed("boop"), nullptr);
}

TEST_F(SoundSystemTest, UnchangedCountersRebuildNothing) {
    // A bank with a damaged entry logs whenever it is indexed: the log counts rebuilds.
    InstalledTestDevice installed;
    data_writer::BankBytes bank = data_writer::orvella_bank("sound beep tone 440 0.01\n");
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
    EXPECT_EQ(rebuilds(), 1);
    sound.update(0.016f);
    sound.refresh_banks();
    EXPECT_EQ(rebuilds(), 1);
    // Another type's load moves the global counter only.
    resources.add("lua", "script", "x");
    sound.refresh_banks();
    EXPECT_EQ(rebuilds(), 1);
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
    const u32 second_entry = 8 + 24;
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
        data_writer::BankBytes bank =
            data_writer::orvella_bank("sound good tone 440 0.01\nsound bad tone 440 0.01\n");
        c.damage(bank.data);
        std::string name = std::string("bank ") + c.what;
        test::LogCapture log;
        resources.add("orvella_bank", name.c_str(), bank.data);
        system->refresh_banks();
        EXPECT_EQ(indexed("good") != nullptr, c.good_sound_kept) << c.what;
        EXPECT_EQ(indexed("bad"), nullptr) << c.what;
        EXPECT_TRUE(log.contains(c.message)) << c.what;
        resources.remove("orvella_bank", name.c_str());
    }

    // A streamed sound's audio is in the companion: its record's audio fields are not the bank's.
    data_writer::BankBytes streamed = data_writer::orvella_bank("sound far tone 440 0.01 stream\n");
    u32 record = test::word_at(streamed.data, 8 + 8);
    test::set_word(streamed.data, record + 4, 0x7FFFFFFF);
    resources.add("orvella_bank", "streamed", streamed.data);
    system->refresh_banks();
    ASSERT_NE(indexed("far"), nullptr);
    EXPECT_EQ(indexed("far")->stream_size, streamed.stream.size());
}

TEST_F(SoundSystemTest, TheListenerAnswersForItsInterfaces) {
    InstalledTestDevice installed;
    OrvellaSoundSystem& sound = build("");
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
