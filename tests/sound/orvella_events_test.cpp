/*
 * Runs the event sound system against a test output device, frame by frame, without real time
 * passing. A small project text defines events, a bank holds two tones, and the fixture turns both
 * into a system with one space and one source. A test triggers events, calls update to advance the
 * clock, and renders audio so that voices move on and end; then it looks at ids, voices, delayed
 * actions, finished callbacks and log messages. The device is installed before build is called.
 * The last two tests examine the rendered samples themselves.
 */
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "sound/orvella_sound_system.h"
#include "sound/sound_output.h"
#include "sound/stream_source.h"
#include "tests/sound/sound_fixtures.h"
#include "tests/support/job_pool.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_resources.h"
#include "tests/support/name_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace korvalin {
namespace {

using test::id32;
using test::InstalledTestDevice;

// One bus, a flat curve, tones of 0.1 s ("short") and 0.5 s ("long"), and an event for each
// behaviour the tests look at.
const char* const events_master = R"(
bus master
curve flat 0:1 1:1
sound short sound=short bus=master curve=flat
sound long sound=long bus=master curve=flat loop
sound piece sound=short bus=master curve=flat
sound missing sound=nothing bus=master curve=flat
random pick short:1
switch by_mode case=short:mode==1 default=long
sustain motor loop=piece end=short loop_threshold=0.05 loop_fade=0.04 loop_fade_delay=0.01 loop_fade_in=0.02 release=0.25
event one_shot
action play short
event forever
action play long stop_with_source
event capped instances=2 steal=oldest
action play long
event nearest instances=1 steal=farthest distance=40
action play long
event fails
action play missing
event randomly
action play pick
event stopper
action stop long
event waits
action play short delay=100
event waits_twice
action play short delay=100
action play short delay=100
event two_voices
action play long
action play long
event later
action play short delay=0.5
event switched
action play by_mode
event engine
action play motor
event engine_off
action release motor
)";

// At 44100 Hz the short tone has 4410 frames, the limit by which the switch test tells the two
// apart. The bank has no sound called "nothing", which makes the event "fails" fail.
const char* const events_bank = "sound short tone 440 0.1\nsound long tone 220 0.5\n";

const u64 bank_type = IdHash64("orvella_bank").id;

// Counts the ends of the streams it is told about.
struct StreamEnds {
    static void count(void* context, StreamSource*, u64) { ++static_cast<StreamEnds*>(context)->n; }
    u32 n = 0;
};

// Notes each finished playing event.
struct Finished {
    // The context is storage that holds the bytes of a pointer, not the pointer itself, hence the
    // extra level of indirection.
    static void note(void* context, u32 id) {
        (*reinterpret_cast<Finished**>(context))->ids.push_back(id);
    }
    // The callback keeps the address of this object, so the object must stay in place until the
    // event has finished.
    FinishedCallback callback() {
        FinishedCallback made;
        made.function = note;
        Finished* self = this;
        std::memcpy(made.context, &self, sizeof self);
        return made;
    }
    std::vector<u32> ids;
};

class SoundEventTest : public testing::Test {
protected:
    void TearDown() override {
        // Cleared first, so that a bank brought out later, when the resources are destroyed, finds
        // no system to call. The system goes while its banks are still loaded.
        installed_system = nullptr;
        delete_object(default_allocator(), system);
    }

    // Loads the bank and the project, makes the system from them, and opens one space with one
    // source. The fixture owns the result and deletes it in TearDown; a second call in the same
    // test would lose the first system.
    OrvellaSoundSystem& build(const char* master = events_master, const char* bank = events_bank) {
        ResourceType* banks = resources.manager().add_type(bank_type);
        banks->bring_out = bring_out_orvella_bank;
        // The address of the pointer is registered, not its value, because the system does not
        // exist yet; bringing a bank out reads whatever the pointer holds by then.
        banks->user = &installed_system;
        resources.add("orvella_bank", "bank", data_writer::orvella_bank(bank).data);
        resources.add("orvella_master", "master", data_writer::orvella_master(master));
        void* data = resources.manager().get(IdHash64("orvella_master").id, IdHash64("master").id);
        system = static_cast<OrvellaSoundSystem*>(
            make_orvella_sound_system(default_allocator(), "", jobs.jobs, resources.manager(),
                                      static_cast<OrvellaProject*>(data)));
        installed_system = system;
        space = system->create_sound_space();
        global = system->create_source(space);
        return *system;
    }

    // The x value serves as the distance in the tests that steal the farthest instance.
    u32 source_at(f32 x) {
        u32 source = system->create_source(space);
        system->set_source_pose(source, {{x, 0, 0}, {0, 1, 0}, {0, 0, 1}});
        return source;
    }

    // One frame: the system's update, then the mixer renders that much audio.
    std::vector<f32> step(f32 dt = 0.02f) {
        system->update(dt);
        return render(u32(dt * 44100.0f + 0.5f));
    }

    // The samples are interleaved, two to a frame. Without an output the buffer stays silent.
    std::vector<f32> render(u32 frames) {
        std::vector<f32> out(frames * 2);
        if (system->output())
            system->output()->engine->render(out.data(), frames);
        return out;
    }

    // Makes a stream to hand to trigger_event. The counter in ends must outlive the stream, whose
    // release callback writes to it.
    FeedStreamSource* feed(StreamEnds& ends) {
        FeedStreamSource* made =
            make_feed_stream_source(default_allocator(), 1, 44100, 16, -1, 8192);
        made->set_release_callback(&ends, StreamEnds::count, 0);
        return made;
    }

    bool any_voice_longer_than(u32 frames) const {
        for (u32 i = 0; i < system->voice_count(); ++i) {
            if (system->voice(i).voice && system->voice(i).voice->length > frames)
                return true;
        }
        return false;
    }

    test::JobPool jobs{1};
    test::MemoryResources resources;
    SoundSystem* installed_system = nullptr;
    OrvellaSoundSystem* system = nullptr;
    u32 space = no_index;
    u32 global = no_index;
};

TEST_F(SoundEventTest, WithoutAnOutputNothingStartsAndAPassedStreamEndsOnce) {
    xaudio2::TestDevice none;
    none.present = false;
    InstalledTestDevice installed(none);
    OrvellaSoundSystem& sound = build();
    StreamEnds ends;
    // Even though nothing starts, the stream that was passed in is ended by the call, so the
    // caller has nothing left to release.
    EXPECT_EQ(sound.trigger_event(id32("one_shot"), global, feed(ends), -1), no_index);
    EXPECT_EQ(ends.n, 1u);
    EXPECT_TRUE(sound.has_event(id32("no such event"))) << "a silent system has every event";
    sound.update(0.02f);
    EXPECT_EQ(sound.playing_event_count(), 0u);
}

TEST_F(SoundEventTest, AnEventPlaysItsSoundAndFinishesOnceWhenItEnds) {
    InstalledTestDevice installed;
    OrvellaSoundSystem& sound = build();
    EXPECT_TRUE(sound.has_event(id32("one_shot")));
    EXPECT_FALSE(sound.has_event(id32("no such event")));
    u32 id = sound.trigger_event(id32("one_shot"), global, nullptr, -1);
    ASSERT_NE(id, no_index);
    EXPECT_TRUE(sound.is_playing(id));
    Finished finished;
    // The callback is attached to an event that is already playing; it can fire at the earliest in
    // a later call.
    sound.set_finished_callback(space, id, finished.callback());
    ASSERT_EQ(sound.voice_count(), 1u);
    EXPECT_TRUE(sound.voice(0).start_pending);

    std::vector<f32> heard = step();
    EXPECT_FALSE(sound.voice(0).start_pending);
    EXPECT_GT(*std::max_element(heard.begin(), heard.end()), 0.1f);
    // Nine steps of 0.02 s make 0.18 s, well past the 0.1 s tone. The further step below shows
    // that the callback does not fire again.
    for (int i = 0; i < 8; ++i)
        step();
    EXPECT_FALSE(sound.is_playing(id)) << "0.1 s of tone is over";
    EXPECT_EQ(sound.voice_count(), 0u);
    EXPECT_EQ(finished.ids, std::vector<u32>{id});
    step();
    EXPECT_EQ(finished.ids.size(), 1u);
    EXPECT_FALSE(sound.is_playing(no_index));
}

TEST_F(SoundEventTest, BadSourcesAndUnknownEventsStartNothing) {
    InstalledTestDevice installed;
    OrvellaSoundSystem& sound = build();
    test::LogCapture log;
    // max_sources is one past the last possible index, whereas global + 1 is a possible index that
    // no one has created.
    EXPECT_EQ(sound.trigger_event(id32("one_shot"), OrvellaSoundSystem::max_sources, nullptr, -1),
              no_index);
    EXPECT_EQ(sound.trigger_event(id32("one_shot"), global + 1, nullptr, -1), no_index)
        << "not in use";
    EXPECT_EQ(sound.trigger_event(id32("nothing"), global, nullptr, -1), no_index);
    EXPECT_TRUE(log.contains("Event not found in orvella project"));
    EXPECT_EQ(sound.playing_event_count(), 0u);
}

TEST_F(SoundEventTest, FullTablesRefuseEventsSilentlyAndSkipVoicesAndActionsWithAMessage) {
    InstalledTestDevice installed;
    OrvellaSoundSystem& sound = build();
    // 128 events of two voices, or of two delayed actions, fill a table; the next event's only
    // voice or action is skipped with the table's message.
    struct Case {
        const char* filler;
        // A pointer to a member function lets the same loop read the number of voices or the
        // number of actions.
        u32 (OrvellaSoundSystem::*count)() const;
        const char* next;
        const char* message;
    } cases[] = {
        {"two_voices", &OrvellaSoundSystem::voice_count, "one_shot", "Too many playing voices"},
        {"waits_twice", &OrvellaSoundSystem::action_count, "waits", "Too many playing actions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filler);
        for (u32 i = 0; i < 128; ++i)
            ASSERT_NE(sound.trigger_event(id32(c.filler), global, nullptr, -1), no_index);
        ASSERT_EQ((sound.*c.count)(), 256u);
        test::LogCapture log;
        u32 id = sound.trigger_event(id32(c.next), global, nullptr, -1);
        EXPECT_NE(id, no_index);
        EXPECT_FALSE(sound.is_playing(id)) << "what it had to play was skipped";
        EXPECT_TRUE(log.contains(std::string(c.message) + ", sound skipped"));
        // Empties the tables for the next case; every count must be back at zero before it starts.
        sound.stop_all(space);
        EXPECT_EQ((sound.*c.count)(), 0u);
        EXPECT_EQ(sound.playing_event_count(), 0u);
    }

    // Here the events themselves fill their table of 256. The next trigger gets no id at all,
    // unlike above, where the event had an id and just its voice or action was skipped.
    for (u32 i = 0; i < 256; ++i)
        ASSERT_NE(sound.trigger_event(id32("forever"), global, nullptr, -1), no_index);
    test::LogCapture log;
    EXPECT_EQ(sound.trigger_event(id32("forever"), global, nullptr, -1), no_index);
    EXPECT_TRUE(log.lines().empty()) << "the 257th event is refused without a message";
}

TEST_F(SoundEventTest, InstanceLimitsStealTheOldestOrTheFarthestInTheSameCall) {
    InstalledTestDevice installed;
    OrvellaSoundSystem& sound = build();
    Finished finished;
    u32 first = sound.trigger_event(id32("capped"), global, nullptr, -1);
    sound.set_finished_callback(space, first, finished.callback());
    // The update puts time between the first and second instance, so their ages differ. No update
    // follows the third trigger, so the steal and the callback must happen inside that call.
    sound.update(0.02f);
    u32 second = sound.trigger_event(id32("capped"), global, nullptr, -1);
    u32 third = sound.trigger_event(id32("capped"), global, nullptr, -1);
    EXPECT_NE(third, no_index);
    EXPECT_FALSE(sound.is_playing(first)) << "the oldest went";
    EXPECT_EQ(finished.ids, std::vector<u32>{first});
    EXPECT_TRUE(sound.is_playing(second));
    EXPECT_TRUE(sound.is_playing(third));

    u32 near = sound.trigger_event(id32("nearest"), source_at(5), nullptr, -1);
    ASSERT_NE(near, no_index);
    EXPECT_EQ(sound.trigger_event(id32("nearest"), source_at(20), nullptr, -1), no_index)
        << "the new source is farther than every instance";
    EXPECT_TRUE(sound.is_playing(near));
    // A source at distance 2 is nearer than the instance at 5, so the playing one is cut to make
    // room.
    EXPECT_EQ(sound.trigger_event(id32("nearest"), source_at(2), nullptr, -1) == no_index, false);
    EXPECT_FALSE(sound.is_playing(near)) << "the farther instance gave way";
    EXPECT_EQ(sound.trigger_event(id32("nearest"), source_at(40), nullptr, -1), no_index)
        << "at the maximum distance";
}

// The older instance sits in the table's last slot and the newer one, a frame later, in its
// first: the table's order says nothing of their ages, so only start times a frame apart can.
TEST_F(SoundEventTest, TheOldestInstanceIsStolenHoweverLongTheSystemHasRun) {
    // The day counts are chosen to exhaust single precision: after 30 days, 2592000 s,
    // neighbouring f32 values lie 0.25 s apart, far more than a frame of 1/144 s. Start times kept
    // that coarsely could not order the two instances.
    constexpr f64 day = 86400.0;
    InstalledTestDevice installed;
    OrvellaSoundSystem& sound = build();
    for (f64 days : {0.0, 1.0, 7.0, 30.0}) {
        for (u32 rate : {60u, 144u}) {
            SCOPED_TRACE(testing::Message() << days << " days at " << rate << " Hz");
            sound.clock().now = days * day;
            u32 filler;
            // The low byte of an id is its slot. Short-lived events advance the table until slot
            // 254 has been used, so that the older instance gets slot 255 and the newer one wraps
            // round to slot 0.
            do {
                filler = sound.trigger_event(id32("waits"), global, nullptr, -1);
                ASSERT_NE(filler, no_index);
                sound.stop(filler);
            } while (((filler + 1) & 0xFF) != 0xFF);
            u32 older = sound.trigger_event(id32("capped"), global, nullptr, -1);
            step(1.0f / f32(rate));
            u32 newer = sound.trigger_event(id32("capped"), global, nullptr, -1);
            ASSERT_EQ(older & 0xFF, 0xFFu);
            ASSERT_EQ(newer & 0xFF, 0u);
            u32 third = sound.trigger_event(id32("capped"), global, nullptr, -1);
            EXPECT_NE(third, no_index);
            EXPECT_FALSE(sound.is_playing(older)) << "the older instance is cut";
            EXPECT_TRUE(sound.is_playing(newer));
            // Leaves no instance of the event for the next rate, whose first trigger would
            // otherwise steal from this one.
            for (u32 id : {older, newer, third})
                sound.stop(id);
        }
    }
}

TEST_F(SoundEventTest, FailedPlaysRandomNodesAndStopActions) {
    InstalledTestDevice installed;
    OrvellaSoundSystem& sound = build();
    {
        test::LogCapture log;
        u32 id = sound.trigger_event(id32("fails"), global, nullptr, -1);
        EXPECT_NE(id, no_index) << "an event whose plays all fail still has an id";
        EXPECT_FALSE(sound.is_playing(id));
        EXPECT_TRUE(log.contains("not found in any loaded soundbank"));
        Finished finished;
        sound.set_finished_callback(space, id, finished.callback());
        step();
        EXPECT_TRUE(finished.ids.empty()) << "no callback for an event that never played";
    }

    StreamEnds ends;
    // The event plays through a random node, which does not pass the stream on to its child.
    // Nothing takes it, so the trigger has to end it; the one_shot case below is the opposite,
    // where the voice holds the stream until it is stopped.
    u32 randomly = sound.trigger_event(id32("randomly"), global, feed(ends), -1);
    ASSERT_TRUE(sound.is_playing(randomly));
    EXPECT_EQ(sound.voice(0).stream, nullptr) << "the random node's child played from the bank";
    EXPECT_EQ(ends.n, 1u) << "the untaken stream ends with the trigger";
    sound.stop(randomly);

    StreamEnds taken;
    u32 streamed = sound.trigger_event(id32("one_shot"), global, feed(taken), -1);
    ASSERT_TRUE(sound.is_playing(streamed));
    EXPECT_NE(sound.voice(0).stream, nullptr) << "a sound node takes the stream";
    EXPECT_EQ(taken.n, 0u);
    sound.stop(streamed);
    EXPECT_EQ(taken.n, 1u);

    u32 a = sound.trigger_event(id32("forever"), global, nullptr, -1);
    u32 b = sound.trigger_event(id32("forever"), global, nullptr, -1);
    // The same event on another source of the same space shows that a stop action is bound to the
    // source it was triggered on.
    u32 elsewhere_source = source_at(3);
    u32 elsewhere = sound.trigger_event(id32("forever"), elsewhere_source, nullptr, -1);
    sound.trigger_event(id32("stopper"), global, nullptr, -1);
    EXPECT_FALSE(sound.is_playing(a));
    EXPECT_FALSE(sound.is_playing(b)) << "a stop action reaches every instance on its source";
    EXPECT_TRUE(sound.is_playing(elsewhere));
}

TEST_F(SoundEventTest, DelayedActionsWaitOutPausesAndSwitchesSeeParametersSetAfterTheTrigger) {
    InstalledTestDevice installed;
    OrvellaSoundSystem& sound = build();
    u32 later = sound.trigger_event(id32("later"), global, nullptr, -1);
    // Three updates of 0.125 s pass while paused, which moves the due time from 0.5 s to 0.875 s.
    // Seven updates reach that time and the action fires in the next one, the eighth. 0.125 is
    // exact in binary, so no rounding blurs the count.
    sound.pause(later, 0.0f);
    for (int i = 0; i < 3; ++i)
        sound.update(0.125f);
    sound.resume(later, 0.0f);
    int fired_at = 0;
    for (int i = 4; i <= 10 && !fired_at; ++i) {
        sound.update(0.125f);
        if (sound.voice_count() > 0)
            fired_at = i;
    }
    EXPECT_EQ(fired_at, 8) << "0.5 s plus the 0.375 s it spent paused";
    sound.stop(later);

    // With mode 1 the switch picks the short tone, with 0 its default, the long one. The parameter
    // is set after the trigger, so a choice made at once would miss it.
    for (f32 mode : {1.0f, 0.0f}) {
        u32 id = sound.trigger_event(id32("switched"), global, nullptr, -1);
        sound.set_parameter(id, id32("mode"), mode);
        EXPECT_EQ(sound.voice_count(), 0u) << "the switch waits for the update";
        sound.update(0.02f);
        ASSERT_EQ(sound.voice_count(), 1u);
        EXPECT_EQ(any_voice_longer_than(4410), mode != 1.0f) << mode;
        sound.stop(id);
    }
}

TEST_F(SoundEventTest, SustainsLoopHandOverReleaseOnceAndEndTogether) {
    InstalledTestDevice installed;
    OrvellaSoundSystem& sound = build();
    u32 id = sound.trigger_event(id32("engine"), global, nullptr, -1);
    ASSERT_EQ(sound.action_count(), 1u);
    EXPECT_EQ(sound.action(0).timing.sustain.state, 1u) << "no start node, threshold 0: looping";
    ASSERT_EQ(sound.voice_count(), 1u);
    u32 first_sustain = sound.voice(0).sustain_id;
    EXPECT_EQ(first_sustain, sound.action(0).timing.sustain.sustain_id);

    // 0.1 s pieces hand over when less than 0.05 s is left.
    while (sound.voice_count() == 1)
        step();
    ASSERT_EQ(sound.voice_count(), 2u);
    const SoundFade& old_fade = sound.voice(0).voice->own_fade;
    EXPECT_EQ(sound.voice(0).sustain_id, no_index);
    // The delay of 0.01 s and the fade of 0.04 s add up to 0.05 s. The tolerance allows for one
    // step of 0.02 s that may already have been rendered.
    EXPECT_NEAR(old_fade.fade_out_delay + old_fade.fade_out_remaining, 0.05f, 0.021f)
        << "faded out after 0.01 s over 0.04 s";
    const SoundFade& new_fade = sound.voice(1).voice->own_fade;
    EXPECT_LT(new_fade.fade_in, 1.0f) << "the next piece fades in over the crossfade";
    EXPECT_NE(sound.voice(1).sustain_id, first_sustain);

    sound.trigger_event(id32("engine_off"), global, nullptr, -1);
    EXPECT_EQ(sound.action(0).timing.sustain.state, 2u);
    // The number is taken after the first release, so it includes whatever that release started;
    // the second must not add to it.
    u32 with_end = sound.voice_count();
    sound.trigger_event(id32("engine_off"), global, nullptr, -1);
    EXPECT_EQ(sound.voice_count(), with_end) << "a second release does nothing";
    u32 sustain_voice = sound.action(0).timing.sustain.sustain_id;

    bool gone = false;
    // Up to 40 updates, 0.8 s, leave ample time for the release fade of 0.25 s. In the very update
    // that removes the action, no voice may still carry its sustain id.
    for (int i = 0; i < 40 && !gone; ++i) {
        sound.update(0.02f);
        render(882);
        gone = sound.action_count() == 0;
        if (gone) {
            for (u32 v = 0; v < sound.voice_count(); ++v)
                EXPECT_NE(sound.voice(v).sustain_id, sustain_voice)
                    << "every voice of the sustain went with its fade";
        }
    }
    EXPECT_TRUE(gone);
    // Another 0.2 s lets the 0.1 s end sound run out, and with it the event.
    for (int i = 0; i < 10; ++i)
        step();
    EXPECT_FALSE(sound.is_playing(id));
}

TEST_F(SoundEventTest, UnloadingABankRemovesTheVoicesThatReadIt) {
    InstalledTestDevice installed;
    OrvellaSoundSystem& sound = build();
    Finished finished;
    u32 id = sound.trigger_event(id32("forever"), global, nullptr, -1);
    sound.set_finished_callback(space, id, finished.callback());
    step();
    // Removing the resource reaches the system through the bring-out function set in build. The
    // voice and its event must be gone when the call returns, with no update in between.
    resources.remove("orvella_bank", "bank");
    EXPECT_EQ(sound.voice_count(), 0u);
    EXPECT_EQ(finished.ids, std::vector<u32>{id});
    render(4410); // under ASan, a voice left on the freed bank fails here
    test::LogCapture log;
    sound.trigger_event(id32("one_shot"), global, nullptr, -1);
    EXPECT_TRUE(log.contains("not found in any loaded soundbank"));
}

// A space that goes while the mixer runs on its own thread, as a world's does when the game quits,
// silences its voices in one quantum: no quantum has one source's voice and not the other's.
// Removed source by source, the mixer could mix a quantum between the two removals.
TEST_F(SoundEventTest, ASpaceThatGoesSilencesItsVoicesInOneQuantum) {
    InstalledTestDevice installed;
    OrvellaSoundSystem& sound = build();
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        // The previous round destroyed the space. The new one goes into the fixture's member
        // because source_at creates its sources there.
        if (round > 0)
            space = sound.create_sound_space();
        u32 a = source_at(1), b = source_at(1);
        ASSERT_NE(sound.trigger_event(id32("forever"), a, nullptr, -1), no_index);
        ASSERT_NE(sound.trigger_event(id32("forever"), b, nullptr, -1), no_index);
        sound.update(0.02f);
        std::atomic<u32> mixed{0};
        std::atomic<bool> done{false};
        // Written by the mixer thread alone and read after the join, so it needs no lock; the two
        // atomics carry the rest of the exchange.
        std::vector<f32> peaks;
        std::thread mixer([&] {
            std::vector<f32> out(441 * 2);
            while (!done.load()) {
                sound.output()->engine->render(out.data(), 441);
                f32 peak = 0;
                for (f32 v : out)
                    peak = std::max(peak, std::fabs(v));
                peaks.push_back(peak);
                mixed.fetch_add(1);
            }
        });
        while (mixed.load() < 2)
            std::this_thread::yield();
        sound.destroy_sound_space(space);
        // The quantum under way at this moment may have begun before the space went. Waiting for
        // two more means that at least one began afterwards, so the last peak must be silent.
        u32 after = mixed.load();
        while (mixed.load() < after + 2)
            std::this_thread::yield();
        done = true;
        mixer.join();
        ASSERT_GT(peaks[0], 0.1f) << "both voices sound";
        // Both voices play the same tone from the same place and start together, so one alone
        // would peak near half of the first quantum. The bound of 0.75 lies between half and full.
        // A quantum of 441 frames holds 2.2 periods of 220 Hz, enough to contain a full peak.
        for (size_t q = 0; q < peaks.size(); ++q)
            ASSERT_TRUE(peaks[q] < 1e-4f || peaks[q] > 0.75f * peaks[0])
                << "quantum " << q << " peaks at " << peaks[q] << " of " << peaks[0];
        EXPECT_LT(peaks.back(), 1e-4f);
        EXPECT_EQ(sound.voice_count(), 0u);
    }
}

// A tone with seeded volume and pitch draws through the mixer, against the bank's own samples.
TEST_F(SoundEventTest, AnEventOfAKnownToneRendersItsReference) {
    InstalledTestDevice installed;
    OrvellaSoundSystem& sound = build(R"(
bus master
curve flat 0:1 1:1
sound tone sound=tone bus=master curve=flat volume=0.25,0.75 pitch=1,1
event tone
action play tone
)",
                                      "sound tone tone 330 0.05\n");
    sound.random_state() = 12345;
    // Repeats the system's first random draw. The product wraps modulo 2^32 and gives 87628868,
    // about 0.0204 of the range, so the volume is about 0.2602 between 0.25 and 0.75. The pitch
    // range 1 to 1 leaves the samples unstretched.
    u32 state = 12345u * 1664525u + 1013904223u;
    f32 volume = 0.25f + 0.5f * f32(f64(state) / 4294967296.0);
    ASSERT_NE(sound.trigger_event(id32("tone"), global, nullptr, -1), no_index);
    const SoundIndexEntry* entry = sound.sound_index().get(data_writer::id_of("tone"));
    ASSERT_NE(entry, nullptr);
    const i16* pcm = reinterpret_cast<const i16*>(entry->record->audio());
    u32 frames = entry->record->frames;

    sound.update(0.02f);
    std::vector<f32> out = render(frames + 2000);
    // The output may begin with some silence, and so may the tone. Both are aligned at their first
    // non-zero sample.
    u32 first = 0;
    while (first < frames + 2000 && out[2 * first] == 0.0f)
        ++first;
    u32 tone_first = 0;
    while (pcm[tone_first] == 0)
        ++tone_first;
    // Makes sure the whole tone lies inside the rendered buffer, so the comparison below stays
    // within its bounds.
    ASSERT_LT(first + frames - tone_first, frames + 2000);
    for (u32 i = 0; i + tone_first < frames; ++i) {
        // 16-bit samples are scaled to the range -1 to 1, and both channels are expected to carry
        // the full volume.
        f32 expected = f32(pcm[i + tone_first]) / 32768.0f * volume;
        ASSERT_NEAR(out[2 * (first + i)], expected, 1e-4f) << i;
        ASSERT_NEAR(out[2 * (first + i) + 1], expected, 1e-4f) << i;
    }
}

} // namespace
} // namespace korvalin
