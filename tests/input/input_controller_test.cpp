// The controller model every device shares: button edges, rumble effects, dead zones, output
// pacing, keystrokes, names and reset.
#include "input/input_controller.h"
#include "input/keyboard_controller.h"
#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace korvalin {
namespace {

constexpr f32 nan = std::numeric_limits<f32>::quiet_NaN();

class TestDevice final : public InputController {
public:
    // Forty buttons need two 32-bit words of edge bits, so tests can use a button in the second
    // word, where a wrong word index would show.
    explicit TestDevice(Allocator& allocator) : InputController(allocator) {
        set_button_count(40);
        set_axis_count(1);
        set_rumble_motor_count(2);
    }
    // Takes the place of real hardware: update() reaches this, and on_poll then writes buttons and
    // axes as a driver would. Without an on_poll the device is merely present or absent.
    void poll(f32) override {
        connected = present;
        if (on_poll)
            on_poll(*this);
    }
    // Counts calls in place of sending anything, which is how the pacing tests see when output
    // goes out.
    void send_output() override { ++outputs; }

    std::function<void(TestDevice&)> on_poll;
    u8 present = 1;
    u32 outputs = 0;
};

struct Edges {
    bool pressed, released;
    bool operator==(const Edges&) const = default;
};

TEST(InputController, SetButtonRecordsEdgesAgainstTheThreshold) {
    // A new value is down when it is at least the threshold, and the previous one counts as up
    // only when it is below it. NaN fails both comparisons: as a new value it is not down, as a
    // previous value it is not up. So 1 after NaN is no press, while 0.2 after NaN is a release.
    // With threshold 0, even the initial 0 is down, and no edge ever appears.
    const struct {
        const char* name;
        f32 threshold;
        std::vector<f32> frames; // one value written per update
        std::vector<Edges> edges;
    } cases[] = {
        {"rising past 0.5",
         0.5f,
         {0.2f, 0.7f, 0.7f},
         {{false, false}, {true, false}, {false, false}}},
        {"0.5 is down", 0.5f, {0.5f, 0.0f}, {{true, false}, {false, true}}},
        {"threshold 0: never released",
         0.0f,
         {0.0f, 1.0f, 0.0f},
         {{false, false}, {false, false}, {false, false}}},
        {"NaN after down releases", 0.5f, {1.0f, nan}, {{true, false}, {false, true}}},
        {"NaN before counts as down",
         0.5f,
         {nan, 1.0f, nan, 0.2f},
         {{false, false}, {false, false}, {false, true}, {false, true}}},
    };
    test::TestAllocator allocator;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDevice device(allocator);
        device.down_threshold = c.threshold;
        // Declared outside the loop because on_poll captures it by reference and picks the value
        // of the current frame through it.
        u32 frame = 0;
        device.on_poll = [&](TestDevice& d) { d.set_button(33, c.frames[frame]); };
        for (; frame < c.frames.size(); ++frame) {
            device.update(0.01f);
            // The edges are read after every update, since they last for one frame only.
            EXPECT_EQ((Edges{device.is_pressed(33), device.is_released(33)}), c.edges[frame])
                << "frame " << frame;
        }
    }
}

TEST(InputController, ChangesWithinOnePollAccumulateAndTheNextUpdateClearsThem) {
    test::TestAllocator allocator;
    TestDevice device(allocator);
    bool first = true;
    // Writes on the first poll only. The second update then shows that update() itself clears the
    // edges, not a new write.
    device.on_poll = [&first](TestDevice& d) {
        if (!first)
            return;
        first = false;
        d.set_button(1, 1.0f);
        d.set_button(1, 0.0f);
        d.apply_button_event(35, true);
        d.apply_button_event(35, true); // a repeated down is pressed again; no threshold
    };
    device.update(0.01f);
    // Up to down to up within one poll leaves both bits set, so a tap shorter than a frame is not
    // lost even though the final value is 0.
    EXPECT_TRUE(device.is_pressed(1) && device.is_released(1));
    EXPECT_TRUE(device.is_pressed(35));
    EXPECT_EQ(device.button_values[35], 1.0f);
    // Button 35 is bit 35 - 32 = 3 of the second word. Comparing the whole word also shows that no
    // neighbouring bit was set.
    EXPECT_EQ(device.pressed[1], 1u << 3);
    device.update(0.01f);
    EXPECT_EQ(device.pressed[0] | device.pressed[1] | device.released[0] | device.released[1], 0u);
}

// One effect per time, so that each value is read after exactly that much time.
TEST(InputController, RumbleEnvelopeRisesDecaysSustainsReleasesAndEnds) {
    // The four phases last 0.1 + 0.1 + 0.2 + 0.2 = 0.6 seconds, and the effect ends after that.
    RumbleEffect shape;
    shape.attack = 0.1f;
    shape.decay = 0.1f;
    shape.sustain = 0.2f;
    shape.release = 0.2f;
    shape.attack_level = 1.0f;
    shape.sustain_level = 0.5f;
    // 0.05 is halfway through the attack, so 0.5; 0.15 is halfway down from 1 to 0.5, so 0.75; 0.3
    // lies in the sustain at 0.5; 0.5 is halfway through the release, so 0.25; 0.61 is past the
    // end, and the effect is gone.
    const struct {
        f32 time;
        f32 output;
        bool playing;
    } cases[] = {{0.05f, 0.5f, true},
                 {0.15f, 0.75f, true},
                 {0.3f, 0.5f, true},
                 {0.5f, 0.25f, true},
                 {0.61f, 0.0f, false}};
    test::TestAllocator allocator;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        TestDevice device(allocator);
        u32 id = device.add_rumble_effect(1, shape);
        device.update(c.time);
        EXPECT_NEAR(device.rumble_motors[1].output, c.output, 1e-5f);
        EXPECT_EQ(device.is_rumble_effect_playing(1, id), c.playing);
    }
}

TEST(InputController, EffectWithoutDurationIsRemovedAtOnceAndAddsNothing) {
    test::TestAllocator allocator;
    TestDevice device(allocator);
    // The level is the motor's steady part, to which effects are added. Keeping it above 0 shows
    // that the empty effect neither changes nor wipes it.
    device.rumble_motors[0].level = 0.25f;
    u32 id = device.add_rumble_effect(0, RumbleEffect{});
    // A still frame neither ends it nor makes the sum NaN.
    device.update(0.0f);
    EXPECT_EQ(device.rumble_motors[0].output, 0.25f);
    // As soon as any time passes, the effect is past its end and is removed.
    device.update(0.01f);
    EXPECT_FALSE(device.is_rumble_effect_playing(0, id));
    EXPECT_EQ(device.rumble_motors[0].output, 0.25f);
}

TEST(InputController, PeriodicFactorIsARaisedWaveStartingAtZero) {
    RumbleEffect effect;
    effect.frequency = 1.0f;
    // A long sustain keeps all four times in the same phase, so only the wave changes the result.
    effect.sustain = 10.0f;
    // The values are those of (1 - cos(2 * pi * t)) / 2 at one cycle per second: the cosine is 1
    // at 0, 0 at a quarter and -1 at a half, giving 0, 0.5 and 1, and the cycle closes at 0 again.
    // The factor never turns negative, which a motor could not play.
    const struct {
        f32 time, value;
    } cases[] = {{0.0f, 0.0f}, {0.25f, 0.5f}, {0.5f, 1.0f}, {1.0f, 0.0f}};
    for (const auto& c : cases) {
        effect.time = c.time;
        EXPECT_NEAR(effect.evaluate(), c.value, 1e-5f) << c.time;
    }
}

TEST(InputController, EffectIdsAreUniqueAcrossMotorsAndStoppingKeepsTheOthersOrder) {
    test::TestAllocator allocator;
    TestDevice device(allocator);
    RumbleEffect shape;
    shape.sustain = 1.0f;
    u32 a = device.add_rumble_effect(0, shape);
    u32 b = device.add_rumble_effect(1, shape);
    u32 c = device.add_rumble_effect(0, shape);
    u32 d = device.add_rumble_effect(0, shape);
    // One counter serves both motors and starts at 1, so the effect on motor 1 takes id 2 in the
    // middle of motor 0's ids.
    EXPECT_EQ((std::vector<u32>{a, b, c, d}), (std::vector<u32>{1, 2, 3, 4}));
    device.stop_rumble_effect(0, b); // another motor's id: nothing
    device.stop_rumble_effect(0, c);
    // Motor 0 held a, c and d. Taking c out closes the gap and leaves a before d.
    const Array<RumbleEffect>& effects = device.rumble_motors[0].effects;
    ASSERT_EQ(effects.size(), 2u);
    EXPECT_EQ(effects[0].id, a);
    EXPECT_EQ(effects[1].id, d);
    EXPECT_TRUE(device.is_rumble_effect_playing(1, b));

    device.rumble_motors[0].level = 0.3f;
    // Stopping the effects leaves the level alone, so the output falls back to 0.3 and not to 0.
    device.stop_all_rumble_effects(0);
    device.update(0.01f);
    EXPECT_FALSE(device.is_rumble_effect_playing(0, a));
    EXPECT_EQ(device.rumble_motors[0].output, 0.3f);
}

TEST(InputController, DeadZonesRescaleWhatIsReadNotWhatIsStored) {
    // Circular mode works on the vector's length: (0.5 - 0.2) / (1 - 0.2) = 0.375, while (0.1,
    // 0.1) has length 0.141 and falls inside the zone. Length 2 is cut to 1, and length 0 must not
    // be divided by. Independent mode treats each axis alone and keeps its sign, so 0.1 becomes 0
    // and -0.5 becomes -0.375. A mode outside the enumeration acts like raw.
    const struct {
        Vector3 value;
        DeadZone dead_zone;
        Vector3 result;
    } cases[] = {
        {{0.5f, 0, 0}, {DeadZoneMode::circular, 0.2f}, {0.375f, 0, 0}},
        {{0.1f, 0.1f, 0}, {DeadZoneMode::circular, 0.2f}, {0, 0, 0}},
        {{2, 0, 0}, {DeadZoneMode::circular, 0.0f}, {1, 0, 0}},
        {{0, 0, 0}, {DeadZoneMode::circular, 0.2f}, {0, 0, 0}},
        {{0.1f, -0.5f, 0}, {DeadZoneMode::independent, 0.2f}, {0, -0.375f, 0}},
        {{3, -4, 5}, {DeadZoneMode::raw, 0.5f}, {3, -4, 5}},
        {{3, -4, 5}, {DeadZoneMode(7), 0.5f}, {3, -4, 5}},
    };
    for (const auto& c : cases) {
        Vector3 r = apply_dead_zone(c.value, c.dead_zone);
        EXPECT_NEAR(r.x, c.result.x, 1e-6f);
        EXPECT_NEAR(r.y, c.result.y, 1e-6f);
        EXPECT_NEAR(r.z, c.result.z, 1e-6f);
    }
}

TEST(InputController, OutputGoesOutAtMostEveryThirtiethOfASecondAndOnlyWhileConnected) {
    test::TestAllocator allocator;
    TestDevice device(allocator);
    device.present = 0;
    // Half a second without a device: the output time adds up, but nothing may be sent.
    for (int i = 0; i < 10; ++i)
        device.update(0.05f);
    EXPECT_EQ(device.outputs, 0u);

    // Back after half a second: no more than one period is owed, so one output goes at once.
    device.present = 1;
    // Updates of zero length add no time, so whatever goes out was owed already. One output in
    // three updates means that exactly one period was kept.
    for (int i = 0; i < 3; ++i)
        device.update(0.0f);
    EXPECT_EQ(device.outputs, 1u);
    // Starts the timer afresh, so that the count below includes nothing owed from the absence.
    device.output_timer = 0.0f;
    device.outputs = 0;
    for (int i = 0; i < 60; ++i)
        device.update(1.0f / 60);
    // Every other frame; where the sum lands on the interval rounding decides the last one.
    EXPECT_GE(device.outputs, 29u);
    EXPECT_LE(device.outputs, 30u);
}

// However long a pad was away, or its frames slower than the output rate, once it is back at 60
// frames a second its rumble and lights go out at the normal rate, not on every frame.
TEST(InputController, OutputAfterAnAbsenceOrSlowFramesKeepsItsRate) {
    const struct {
        const char* name;
        u8 present;
        f32 dt;
        int frames;
    } cases[] = {
        {"unplugged for a minute", 0, 1.0f / 60, 3600},
        {"ten frames a second for a minute", 1, 0.1f, 600},
        {"one frame of five seconds", 1, 5.0f, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestAllocator allocator;
        TestDevice device(allocator);
        device.present = c.present;
        for (int i = 0; i < c.frames; ++i)
            device.update(c.dt);
        device.present = 1;
        // Slow frames send output as they go, so counting starts again once the normal rate is
        // back.
        device.outputs = 0;
        for (int i = 0; i < 60; ++i)
            device.update(1.0f / 60);
        // The period owed goes at once, then every other frame.
        EXPECT_GE(device.outputs, 30u);
        EXPECT_LE(device.outputs, 31u);
    }
}

TEST(InputController, KeystrokesOfAFrameAreKeptUpToTenAndPublishedByTheNextUpdate) {
    // Its poll does nothing, so the only keystrokes are those the test adds.
    class Keyboard final : public KeyboardController {
    public:
        using KeyboardController::KeyboardController;
        void poll(f32) override {}
    };
    test::TestAllocator allocator;
    Keyboard keyboard(allocator);
    // Code 0 is skipped and takes no place. That leaves eleven codes for ten places: 97 to 106 are
    // kept.
    for (u32 code : {97u, 0u, 98u, 99u, 100u, 101u, 102u, 103u, 104u, 105u, 106u, 107u})
        keyboard.add_keystroke(code);
    u32 count = 0;
    // Added codes stay pending until an update publishes them, so a reader sees the same list for
    // the whole frame.
    keyboard.keystrokes(count);
    EXPECT_EQ(count, 0u);
    keyboard.update(0.01f);
    const u32* codes = keyboard.keystrokes(count);
    ASSERT_EQ(count, 10u);
    EXPECT_EQ(codes[0], 97u);
    EXPECT_EQ(codes[1], 98u);
    EXPECT_EQ(codes[9], 106u); // the eleventh, 107, is lost
    // With nothing added since, this update publishes an empty list; a keystroke is seen for one
    // frame.
    keyboard.update(0.01f);
    keyboard.keystrokes(count);
    EXPECT_EQ(count, 0u);
}

TEST(InputController, NamesAreFoundByIdAndALaterRegistrationWins) {
    test::TestAllocator allocator;
    TestDevice device(allocator);
    device.set_button_name(3, "fire");
    // The same name on a second button moves the lookup to button 4, but button 3 still shows the
    // name as its own.
    device.set_button_name(4, "fire");
    device.set_axis_name(0, "stick");
    device.set_rumble_motor_name(1, "right");
    EXPECT_EQ(device.button_index(IdHash32("fire")), 4u);
    EXPECT_EQ(device.button_names[3], "fire");
    EXPECT_EQ(device.axis_index(IdHash32("stick")), 0u);
    EXPECT_EQ(device.rumble_motor_index(IdHash32("right")), 1u);
    // An unknown name gives no_index, so callers have to compare with it before using the result
    // as an index.
    EXPECT_EQ(device.button_index(IdHash32("jump")), InputController::no_index);
    EXPECT_STREQ(controller_category_name(3), "keyboard");
    // Category 4 has no name and yields null, not an empty string.
    EXPECT_EQ(controller_category_name(4), nullptr);
}

TEST(InputController, ResetClearsStateButKeepsConnectionDeadZonesAndRumble) {
    test::TestAllocator allocator;
    TestDevice device(allocator);
    device.on_poll = [](TestDevice& d) {
        d.set_button(2, 1.0f);
        d.axis_values[0] = {0.5f, 0.5f, 0.0f};
        d.scan_code_values.set(30, 1.0f);
    };
    device.dead_zones[0] = {DeadZoneMode::independent, 0.1f, 1};
    RumbleEffect shape;
    shape.sustain = 1.0f;
    device.add_rumble_effect(0, shape);
    device.update(0.01f);
    // No update follows, so on_poll does not write the values again and the checks see what
    // reset() itself left.
    device.reset();
    EXPECT_EQ(device.button_values[2], 0.0f);
    EXPECT_FALSE(device.is_pressed(2));
    EXPECT_EQ(device.axis_values[0].x, 0.0f);
    EXPECT_TRUE(device.scan_code_values.empty());
    EXPECT_EQ(device.connected, 1);
    EXPECT_EQ(device.dead_zones[0].mode, DeadZoneMode::independent);
    // The effect stays in its motor's list, so rumble that has begun goes on after a reset.
    EXPECT_EQ(device.rumble_motors[0].effects.size(), 1u);
}

TEST(InputController, DeviceWhoseTablesGetNoMemoryIsIncomplete) {
    test::TestAllocator allocator;
    // Must be set before the device is constructed, because its tables are allocated in the
    // constructor. The shortage is reported through complete, which whoever creates a device has
    // to check.
    allocator.fail = true;
    TestDevice device(allocator);
    EXPECT_FALSE(device.complete);
}

} // namespace
} // namespace korvalin
