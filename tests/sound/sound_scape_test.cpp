/*
 * Tests the scape, which starts, moves and stops the sounds of placed sources as the listener
 * moves. The fixture builds a real sound system on the test device, then a world whose scape the
 * tests drive. frame() updates the world, then the system, and mixes the same stretch of time.
 * Sources that share an event share a group, whose slots tie a source to a playing event and to a
 * sound source in the system; the checks read those records directly. Some tests build their own
 * scape on the same world to choose the seed and start from empty records.
 */
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "sound/orvella_sound_system.h"
#include "sound/orvella_world.h"
#include "sound/sound_output.h"
#include "sound/sound_records.h"
#include "sound/sound_scape.h"
#include "tests/sound/sound_fixtures.h"
#include "tests/support/job_pool.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_resources.h"
#include "tests/support/name_ids.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using test::id32;
using test::InstalledTestDevice;

// "hum" loops until it is stopped; "blip" is a tenth of a second.
const char* const scape_master = R"(
bus master
curve flat 0:1 1:1
sound long sound=long bus=master curve=flat loop
sound short sound=short bus=master curve=flat
event hum
action play long
event blip
action play short
)";

// Positions sit in the fourth row of the matrix and the axes in the first three; the code that
// reads poses back below relies on the same layout.
Matrix4x4 translation(const Vector3& at) {
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[3][0] = at.x;
    pose.m[3][1] = at.y;
    pose.m[3][2] = at.z;
    return pose;
}

// With the default radius of 0 the sphere is a point. The fields not set here, the waits and the
// minimum distance among them, are zero from the braces, so a source may start without delay.
SoundScapeDescription sphere(const Vector3& centre, f32 radius = 0.0f, f32 range = 100.0f,
                             u32 positioning = sound_scape_closest_to_listener,
                             const char* event = "hum") {
    SoundScapeDescription d{};
    d.event = id32(event);
    d.pose = translation(centre);
    d.shape = sound_scape_sphere;
    d.extents[0] = radius;
    d.range = range;
    d.positioning = positioning;
    d.max_distance = 10.0f;
    return d;
}

// A box turned a quarter about z: its first axis is world y, its second world -x.
SoundScapeDescription turned_box(const Vector3& centre, const Vector3& half, u32 positioning) {
    SoundScapeDescription d = sphere(centre, 0.0f, 100.0f, positioning);
    d.shape = sound_scape_box;
    // Rows 0 and 1 are the box's own axes in world space. With half sizes {1, 3, 0.5} the box
    // therefore reaches 1 along world y, 3 along world x and 0.5 along z.
    d.pose.m[0][0] = 0.0f;
    d.pose.m[0][1] = 1.0f;
    d.pose.m[1][0] = -1.0f;
    d.pose.m[1][1] = 0.0f;
    d.extents[0] = half.x;
    d.extents[1] = half.y;
    d.extents[2] = half.z;
    return d;
}

// A level's list: the count, then the descriptions as they lie in the level block.
std::string level_list(const std::vector<SoundScapeDescription>& descriptions) {
    // The count takes four bytes and the descriptions follow with no gap, copied as raw memory, so
    // a description must stay a plain struct without pointers.
    u32 count = u32(descriptions.size());
    std::string bytes(reinterpret_cast<const char*>(&count), 4);
    for (const SoundScapeDescription& d : descriptions)
        bytes.append(reinterpret_cast<const char*>(&d), sizeof d);
    return bytes;
}

// A world's scape over a real sound system and the test device.
class SoundScapeTest : public testing::Test {
protected:
    SoundScapeTest() {
        resources.add("orvella_bank", "bank",
                      data_writer::orvella_bank("sound short tone 440 0.1\n"
                                                "sound long tone 220 0.5\n")
                          .data);
        resources.add("orvella_master", "master", data_writer::orvella_master(scape_master));
        void* data = resources.manager().get(IdHash64("orvella_master").id, IdHash64("master").id);
        system = static_cast<OrvellaSoundSystem*>(
            make_orvella_sound_system(default_allocator(), "", jobs.jobs, resources.manager(),
                                      static_cast<OrvellaProject*>(data)));
        // The world needs the finished system, and the system needs the bank and project added
        // above. scape is borrowed from the world, so the destructor does not delete it.
        sounds = make_object<OrvellaWorld>(default_allocator(), system, false);
        scape = sounds->scape;
    }
    ~SoundScapeTest() override {
        // The world goes first because it was built on the system and its sounds live there.
        delete_object(default_allocator(), sounds);
        delete_object(default_allocator(), system);
    }

    void listen_at(const Vector3& at) { sounds->set_listener(0, translation(at)); }

    // The world's update (which updates the scape), the system's, and a frame of mixing.
    void frame(f32 dt = 0.02f) {
        sounds->update(dt);
        system->update(dt);
        // Two floats per frame of sound at 44100 Hz: 0.125 s gives 5512 whole frames and 11024
        // floats.
        std::vector<f32> out(size_t(dt * 44100.0f) * 2);
        system->output()->engine->render(out.data(), u32(out.size() / 2));
    }

    const SoundScapeGroup& group(const char* event = "hum") {
        for (const SoundScapeGroup& each : scape->groups) {
            if (each.event == id32(event))
                return each;
        }
        // Gives the tests a group with a count of 0 when the event has none yet, so they can ask
        // before anything was added.
        static const SoundScapeGroup none{};
        return none;
    }

    // The scape sources the event's sounds play for, in slot order.
    std::vector<u32> playing(const char* event = "hum") {
        const SoundScapeGroup& g = group(event);
        std::vector<u32> out;
        for (u32 k = 0; k < g.count; ++k)
            out.push_back(g.slots[k].source);
        return out;
    }

    const SoundSource* sound_source(u32 slot, const char* event = "hum") {
        return system->source(group(event).slots[slot].kept_source);
    }

    Vector3 heard_at(u32 slot, const char* event = "hum") {
        const SoundSource* s = sound_source(slot, event);
        // A NaN is near nothing, so a missing source or pose fails the position check instead of
        // reading through null.
        if (!s || !s->has_pose)
            return {NAN, NAN, NAN};
        return {s->pose.m[3][0], s->pose.m[3][1], s->pose.m[3][2]};
    }

    // Members are built in this order and destroyed in reverse. The test device is thus in place
    // before the constructor makes the system and leaves after the jobs and resources.
    InstalledTestDevice installed;
    test::JobPool jobs{1};
    test::MemoryResources resources;
    OrvellaSoundSystem* system = nullptr;
    OrvellaWorld* sounds = nullptr;
    SoundScape* scape = nullptr;
};

void expect_near(const Vector3& got, const Vector3& want, const std::string& what) {
    EXPECT_NEAR(got.x, want.x, 1e-4f) << what;
    EXPECT_NEAR(got.y, want.y, 1e-4f) << what;
    EXPECT_NEAR(got.z, want.z, 1e-4f) << what;
}

TEST_F(SoundScapeTest, EachPositioningPlacesTheSound) {
    struct Case {
        const char* what;
        SoundScapeDescription source;
        Vector3 listener;
        std::function<void(const Vector3&)> check;
    };
    auto exactly = [](Vector3 want, const char* what) {
        // Captured by value, since the returned check runs long after exactly's parameters are
        // gone.
        return [want, what](const Vector3& got) { expect_near(got, want, what); };
    };
    // The listener stands 0.5 from the centre at x = 10.5. The sound is put the minimum distance
    // of 1 from the listener, through the centre and out to 9.5.
    SoundScapeDescription inside_sphere = sphere({10, 0, 0}, 2.0f);
    inside_sphere.min_distance = 1.0f;
    SoundScapeDescription inside_box = turned_box({0, 10, 0}, {1, 3, 0.5f}, 0);
    inside_box.min_distance = 0.25f;
    // The shape is at (50, 50, 0) but the expected ring of 2 to 5 is drawn around the listener at
    // (48, 49, 7), so the sound takes its height from the listener.
    SoundScapeDescription ring = sphere({50, 50, 0}, 1.0f, 100.0f, 2);
    ring.min_distance = 2.0f;
    ring.max_distance = 5.0f;
    std::vector<Case> cases = {
        {"sphere, listener outside: the surface towards it",
         sphere({10, 0, 0}, 2.0f),
         {0, 0, 0},
         exactly({8, 0, 0}, "sphere outside")},
        {"sphere, listener inside: the minimum distance towards the centre",
         inside_sphere,
         {10.5f, 0, 0},
         exactly({9.5f, 0, 0}, "sphere inside")},
        {"turned box, listener outside: clamped along each axis",
         turned_box({0, 10, 0}, {1, 3, 0.5f}, 0),
         {5, 12, 2},
         exactly({3, 11, 0.5f}, "box")},
        {"turned box, listener inside",
         inside_box,
         {0, 10.5f, 0},
         exactly({0, 10.25f, 0}, "box inside")},
        {"random in a sphere: within its radius",
         sphere({20, 0, 0}, 3.0f, 100.0f, 1),
         {0, 0, 0},
         [](const Vector3& got) {
             f32 dx = got.x - 20.0f;
             EXPECT_LE(std::sqrt(dx * dx + got.y * got.y + got.z * got.z), 3.0f);
         }},
        {"random in a turned box: within its extents",
         turned_box({0, 10, 0}, {1, 3, 0.5f}, 1),
         {0, 0, 0},
         [](const Vector3& got) {
             EXPECT_LE(std::fabs(got.y - 10.0f), 1.0f); // the first axis is world y
             EXPECT_LE(std::fabs(got.x), 3.0f);
             EXPECT_LE(std::fabs(got.z), 0.5f);
         }},
        {"around the listener: inside the ring, at its height",
         ring,
         {48, 49, 7},
         [](const Vector3& got) {
             f32 r = std::hypot(got.x - 48.0f, got.y - 49.0f);
             EXPECT_GE(r, 2.0f - 1e-4f);
             EXPECT_LE(r, 5.0f + 1e-4f);
             EXPECT_EQ(got.z, 7.0f);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Several seeds, so that a point outside the shape cannot pass by luck.
        for (u32 seed : {1u, 77u, 123456789u, 0xDEADBEEFu}) {
            // A new scape makes the source's group and slot both number 0. The world does not
            // update this scape, so the listener and the time step are given to it by hand.
            SoundScape fresh(sounds);
            fresh.random_state = seed;
            fresh.set_listener_position(0, c.listener);
            fresh.add_source(c.source);
            fresh.update(0.02f);
            ASSERT_EQ(fresh.groups[0].count, 1u);
            const SoundSource* s = system->source(fresh.groups[0].slots[0].kept_source);
            ASSERT_TRUE(s && s->has_pose);
            c.check({s->pose.m[3][0], s->pose.m[3][1], s->pose.m[3][2]});
            // The sound keeps the shape's axes.
            EXPECT_EQ(s->pose.m[1][0], c.source.pose.m[1][0]);
            // Compared exactly, as the axes are carried over without arithmetic. For the turned
            // box this row is (-1, 0), for a sphere (0, 1).
            EXPECT_EQ(s->pose.m[1][1], c.source.pose.m[1][1]);
            fresh.remove_source(0);
        }
    }

    scape->add_source(sphere({1, 0, 0}, 0.0f, 100.0f, sound_scape_not_positioned));
    listen_at({0, 0, 0});
    frame();
    ASSERT_EQ(group().count, 1u);
    EXPECT_FALSE(sound_source(0)->has_pose) << "not positioned";
}

TEST_F(SoundScapeTest, NothingPlaysBeforeTheListenerThenAFourthWaitsUnlessMuchCloser) {
    for (f32 x : {4.0f, 5.0f, 8.0f})
        scape->add_source(sphere({x, 0, 0}));
    for (int i = 0; i < 5; ++i)
        frame();
    EXPECT_EQ(group().count, 0u);
    EXPECT_EQ(system->playing_event_count(), 0u) << "no listener position yet";

    listen_at({0, 0, 0});
    // A start sets the group's next time to now + 0, and the next start needs a time strictly
    // later. Three sources therefore take three frames.
    for (int i = 0; i < 3; ++i)
        frame(); // one start a frame: the wait of 0 still asks for a later time
    ASSERT_EQ(group().count, 3u);
    EXPECT_EQ(system->playing_event_count(), 3u);
    // Slots need not be in order of distance, so the one playing for source 2, at distance 8, is
    // looked up. The loop has no bound of its own and relies on the count of 3 checked above.
    u32 farthest_slot = 0;
    while (group().slots[farthest_slot].source != 2)
        ++farthest_slot;
    u32 id = group().slots[farthest_slot].playing_event;

    scape->add_source(sphere({7, 0, 0})); // 7 x 1.25 is not below 8
    frame();
    EXPECT_EQ(group().count, 3u);
    EXPECT_EQ(group().slots[farthest_slot].source, 2u);

    // A waiting source takes over the farthest slot when 1.25 times its distance is still below
    // the farthest's: 7 gives 8.75 and waits, 6 gives 7.5 and wins against 8. The margin keeps two
    // sources at nearly equal distances from trading places.
    scape->add_source(sphere({0, 6, 0})); // 6 x 1.25 is
    frame();
    EXPECT_EQ(group().count, 3u);
    EXPECT_EQ(group().slots[farthest_slot].source, 4u);
    EXPECT_EQ(group().slots[farthest_slot].playing_event, id) << "the sound moves, it goes on";
    expect_near(heard_at(farthest_slot), {0, 6, 0}, "moved to the closer source");
    EXPECT_EQ(system->playing_event_count(), 3u);
}

TEST_F(SoundScapeTest, ASoundFollowsTheListenerAlongItsShapeAndStopsOutOfRange) {
    SoundScapeDescription box = turned_box({0, 0, 0}, {1, 10, 1}, sound_scape_closest_to_listener);
    // The range counts from the closest point of the shape, not from its centre. At (-7, -2, 0)
    // the centre is 7.3 away but the box, which reaches 10 along x, is 1 away, so the sound goes
    // on. At y = -20 the gap is 19 and it stops.
    box.range = 5.0f;
    scape->add_source(box);
    listen_at({4, 3, 0});
    frame();
    ASSERT_EQ(group().count, 1u);
    // Both are read now because the slot is gone once the sound has stopped.
    u32 kept = group().slots[0].kept_source;
    u32 id = group().slots[0].playing_event;
    expect_near(heard_at(0), {4, 1, 0}, "the closest point");
    listen_at({-7, -2, 0});
    frame();
    expect_near(heard_at(0), {-7, -1, 0}, "followed");

    listen_at({-7, -20, 0});
    frame();
    EXPECT_EQ(group().count, 0u);
    EXPECT_FALSE(system->is_playing(id));
    EXPECT_EQ(system->source(kept), nullptr) << "its source is given back";
}

TEST_F(SoundScapeTest, WaitsLieBetweenTheMinimumAndTheMaximumAndNeverBelowTheMinimum) {
    // A maximum below the minimum counts as the minimum: 0.5 to 0.2 must wait exactly 0.5.
    struct Case {
        f32 min_wait, max_wait, low, high;
    } cases[] = {{0.5f, 0.2f, 0.5f, 0.5f}, {0.5f, 1.5f, 0.5f, 1.5f}, {0.0f, 0.0f, 0.0f, 0.0f}};
    listen_at({0, 0, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.min_wait << " to " << c.max_wait);
        SoundScape fresh(sounds);
        fresh.random_state = 99;
        fresh.set_listener_position(0, {0, 0, 0});
        SoundScapeDescription d = sphere({1, 0, 0}, 0.0f, 100.0f, 0, "blip");
        d.min_wait = c.min_wait;
        d.max_wait = c.max_wait;
        fresh.add_source(d);
        // The update moves the clock to 0.25 before the start, so the wait is what next_play_time
        // has beyond that. These numbers are exact in binary and need no tolerance.
        fresh.update(0.25f);
        ASSERT_EQ(fresh.groups[0].count, 1u);
        EXPECT_GE(fresh.groups[0].next_play_time - 0.25f, c.low);
        EXPECT_LE(fresh.groups[0].next_play_time - 0.25f, c.high);
        fresh.remove_source(0);
    }

    // The next blip starts in the first update past the wait, though the first ended long before.
    SoundScapeDescription d = sphere({1, 0, 0}, 0.0f, 100.0f, 0, "blip");
    d.min_wait = 0.5f;
    d.max_wait = 0.1f;
    scape->add_source(d);
    std::vector<u32> starts;
    u32 last = no_index;
    // Frame i runs at (i + 1) / 8 s. The first blip starts at 0.125 and sets the next time to
    // 0.625. Frame 4 lands on 0.625 exactly, which is not past it, so frame 5 starts the second;
    // by the same count frame 10 starts the third.
    for (u32 i = 0; i < 12; ++i) {
        frame(0.125f);
        const SoundScapeGroup& g = group("blip");
        // A new id marks a start. Counting filled slots would take a blip that is still listed in
        // a later frame for another one.
        if (g.count == 1 && g.slots[0].playing_event != last) {
            last = g.slots[0].playing_event;
            starts.push_back(i);
        }
    }
    EXPECT_EQ(starts, (std::vector<u32>{0, 5, 10}));
}

// Frames too short for the sum of a long run's f32 clock: its waits would run fast or slow, and
// then never end, so that no sound starts again.
TEST_F(SoundScapeTest, ASoundKeepsItsRateHoweverLongTheWorldHasRun) {
    constexpr f64 day = 86400.0;
    SoundScapeDescription d = sphere({1, 0, 0}, 0.0f, 100.0f, 0, "blip");
    d.min_wait = d.max_wait = 2.0f;
    scape->add_source(d);
    listen_at({0, 0, 0});
    for (f64 days : {0.0, 1.0, 7.0, 30.0}) {
        for (u32 rate : {60u, 144u}) {
            SCOPED_TRACE(testing::Message() << days << " days at " << rate << " Hz");
            // At 30 days, 2592000 s, neighbouring f32 values lie 0.25 s apart, so adding a frame
            // of 1/144 s would leave the sum unchanged. The scape and the system have separate
            // clocks, and both are moved so that they agree.
            scape->clock.now = days * day;
            system->clock().now = days * day;
            // A group left waiting by the case before starts at once.
            for (SoundScapeGroup& g : scape->groups)
                g.next_play_time = 0.0;
            std::vector<u32> starts; // the frames
            u32 last = no_index;
            for (u32 i = 0; i < 60 * rate; ++i) {
                frame(1.0f / f32(rate));
                const SoundScapeGroup& g = group("blip");
                if (g.count == 1 && g.slots[0].playing_event != last) {
                    last = g.slots[0].playing_event;
                    starts.push_back(i);
                }
            }
            EXPECT_EQ(starts.size(), 30u) << "one blip every two seconds";
            u32 off_beat = 0;
            for (size_t k = 1; k < starts.size(); ++k) {
                u32 gap = starts[k] - starts[k - 1];
                // The sum of rounded frame times may land just short of two seconds, which costs
                // one more frame. At 60 Hz gaps of 120 and 121 frames both fit 30 starts into 3600
                // frames, since 29 * 121 = 3509.
                off_beat += gap < 2 * rate || gap > 2 * rate + 1;
            }
            EXPECT_EQ(off_beat, 0u) << "each in the first frame past its wait";
            EXPECT_NEAR(scape->clock.now - days * day, 60.0, 1e-3) << "a minute of frames";
        }
    }
}

TEST_F(SoundScapeTest, ALevelGroupIsPlacedByTheLevelAndItsSourcesSwitchedByIndex) {
    listen_at({100, 0, 0});
    std::string list = level_list({sphere({1, 0, 0}), sphere({2, 0, 0}, 0.0f, 100.0f, 0, "blip")});
    // One flag per source in list order, nonzero for enabled. Positions in the list are relative
    // to the level's pose, so x = 1 is heard at 101.
    const u8 flags[] = {1, 0};
    u32 level = scape->add_level_group(translation({100, 0, 0}),
                                       reinterpret_cast<const u8*>(list.data()), flags);
    ASSERT_NE(level, no_index);
    frame();
    ASSERT_EQ(playing(), std::vector<u32>{0});
    expect_near(heard_at(0), {101, 0, 0}, "in the level's frame");
    EXPECT_EQ(group("blip").count, 0u) << "its flag keeps the second source off";
    u32 id = group().slots[0].playing_event;

    // Out of range: nothing changes.
    scape->set_level_source_state(level, 2, sound_scape_source_disabled);
    scape->set_level_source_state(level + 1, 0, sound_scape_source_disabled);
    scape->remove_source(0); // a level's source goes only with its group
    scape->remove_level_group(level + 1);
    frame();
    ASSERT_EQ(group().count, 1u);

    scape->set_level_source_state(level, 0, sound_scape_source_disabled);
    scape->set_level_source_state(level, 1, sound_scape_source_enabled);
    frame();
    EXPECT_EQ(group().count, 0u);
    EXPECT_FALSE(system->is_playing(id)) << "disabled through its group: stopped";
    EXPECT_EQ(playing("blip"), std::vector<u32>{1});

    u32 blip = group("blip").slots[0].playing_event;
    scape->remove_level_group(level);
    EXPECT_EQ(group("blip").count, 0u) << "stopped with its group, before any update";
    EXPECT_FALSE(system->is_playing(blip));
    EXPECT_EQ(scape->sources.size(), 0u);
    // A second removal must not put the handle on the free list again, or two later groups could
    // be given the same one.
    scape->remove_level_group(level); // twice: nothing
    EXPECT_EQ(scape->level_group_free_head, level);
}

TEST_F(SoundScapeTest, RemovedRecordsAreReusedAndTrailingOnesGiveWayToALevelGroup) {
    std::string two = level_list({sphere({1, 0, 0}), sphere({2, 0, 0})});
    const u8* list = reinterpret_cast<const u8*>(two.data());
    Matrix4x4 here = Matrix4x4::identity();
    EXPECT_EQ(scape->add_source(sphere({0, 0, 0})), 0u);
    // A level's sources are addressed as first plus an index, so they need neighbouring records: 1
    // and 2 here.
    u32 level = scape->add_level_group(here, list, nullptr);
    EXPECT_EQ(scape->level_groups[level].first, 1u);
    scape->remove_level_group(level);
    EXPECT_EQ(scape->sources.size(), 1u) << "the group at the end: the array is cut back";

    EXPECT_EQ(scape->add_level_group(here, list, nullptr), level) << "its handle is reused";
    // Record 3 now lies behind the group, so removing the group can no longer shorten the array
    // and frees records 1 and 2 in place.
    EXPECT_EQ(scape->add_source(sphere({0, 0, 0})), 3u);
    scape->remove_level_group(level);
    EXPECT_EQ(scape->sources.size(), 4u) << "not at the end: its records are freed";
    EXPECT_EQ(scape->add_source(sphere({0, 0, 0})), 1u);

    // Records 2 (freed) and 3 (removed now) sit at the end: the next group starts on them and
    // they leave the free list.
    scape->remove_source(3);
    scape->remove_source(3); // twice: nothing
    u32 other = scape->add_level_group(here, list, nullptr);
    EXPECT_EQ(scape->level_groups[other].first, 2u);
    EXPECT_EQ(scape->sources.size(), 4u);
    // Had records 2 and 3 stayed on the free list, the next add_source would take one of the new
    // group's records; it gets 4 instead.
    EXPECT_EQ(scape->source_free_head, no_index);
    EXPECT_EQ(scape->add_source(sphere({0, 0, 0})), 4u);
}

TEST_F(SoundScapeTest, MoreThan128SourcesAreConsideredInTurn) {
    // Events the project lacks: each source has its own group, and a start shows as its wait.
    test::LogCapture quiet;
    for (u32 i = 0; i < 200; ++i) {
        SoundScapeDescription d = sphere({1, 0, 0});
        d.event = 1000 + i;
        d.min_wait = d.max_wait = 1000.0f;
        scape->add_source(d);
    }
    listen_at({0, 0, 0});
    auto started = [&] {
        std::vector<u32> out;
        for (const SoundScapeSource& s : scape->sources) {
            // A start that fails still sets the group's wait, here 1000 s, so a next time above 0
            // shows that the source had its turn and keeps it from a second one.
            if (scape->groups[s.group].next_play_time > 0.0f)
                out.push_back(s.description.event - 1000);
        }
        return out;
    };
    frame();
    std::vector<u32> first = started();
    ASSERT_EQ(first.size(), 128u);
    EXPECT_EQ(first.front(), 0u);
    EXPECT_EQ(first.back(), 127u);
    frame();
    EXPECT_EQ(started().size(), 200u) << "the next frame goes on from 128 and wraps";
    // The second update looks at 128 more: 72 from 128 to 199, then 56 from the start, which
    // leaves the cursor at 56.
    EXPECT_EQ(scape->cursor, 56u);
    EXPECT_TRUE(sounds->unit_sources.empty()) << "the failed starts gave their sources back";
}

} // namespace
} // namespace korvalin
