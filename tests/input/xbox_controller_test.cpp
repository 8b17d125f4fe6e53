// Xbox pads: when absent slots are tried, what a read turns into, and what the motors send.
#include "tests/input/pad_fixture.h"

#include <cmath>
#include <limits>

namespace korvalin::test {
namespace {

TEST(XboxController, AbsentSlotsAreTriedOnStaggeredUpdatesThenEveryThreeHundred) {
    // Starts with no pad, so each further read of a slot is a try to find one.
    PadFixture pads;
    // Construction read every slot, and the manager's first update tried slot 0 again.
    EXPECT_EQ(pads.xinput.slots[0].reads, 2);
    for (u32 user = 1; user < 4; ++user)
        EXPECT_EQ(pads.xinput.slots[user].reads, 1);

    // Updates counted from the construction's own read: the manager's first update is 1.
    std::vector<int> tries[4];
    int before[4];
    // Starts at 2 because the fixture has already run update 1.
    for (int update = 2; update <= 700; ++update) {
        // The counts are taken before and after each frame, so a try is booked to the update that
        // made it.
        for (u32 user = 0; user < 4; ++user)
            before[user] = pads.xinput.slots[user].reads;
        pads.frame();
        for (u32 user = 0; user < 4; ++user)
            if (pads.xinput.slots[user].reads != before[user])
                tries[user].push_back(update);
    }
    EXPECT_EQ(tries[0], (std::vector<int>{301, 601}));
    EXPECT_EQ(tries[1], (std::vector<int>{75, 375, 675}));
    EXPECT_EQ(tries[2], (std::vector<int>{150, 450}));
    EXPECT_EQ(tries[3], (std::vector<int>{225, 525}));
}

TEST(XboxController, PadPresentAtStartIsConnectedFromTheFirstFrameAndReadEveryUpdate) {
    // The argument has one bit for each slot; this one plugs in slot 1.
    PadFixture pads(1u << 1);
    XboxController& pad = pads.xbox(1);
    EXPECT_EQ(pad.connected, 1);
    EXPECT_STREQ(pad.name, "Xbox Controller 1");
    int reads = pads.xinput.slots[1].reads;
    pads.frame();
    pads.frame();
    // A connected pad does not wait for its turn: two frames mean two reads.
    EXPECT_EQ(pads.xinput.slots[1].reads, reads + 2);
    EXPECT_FALSE(pad.connected_this_frame());
}

TEST(XboxController, PluggedPadIsFoundWithinThreeHundredUpdatesWithAOneFrameEdge) {
    PadFixture pads;
    XboxController& pad = pads.xbox(2);
    // Plugged in after the fixture's first update, so turn n of the loop is update n + 1. Slot 2's
    // try at update 150 comes in turn 149.
    pads.xinput.slots[2].connected = true;
    int found_after = 0;
    // Stops in the very frame that finds the pad, so that the edge, which lasts one frame, can
    // still be seen below.
    for (int update = 1; update <= 300 && !pad.connected; ++update) {
        pads.frame();
        found_after = update;
    }
    ASSERT_EQ(pad.connected, 1);
    EXPECT_LE(found_after, 300);
    EXPECT_TRUE(pad.connected_this_frame());
    pads.frame();
    EXPECT_FALSE(pad.connected_this_frame());
    EXPECT_EQ(pad.connected, 1);
}

TEST(XboxController, UnpluggingReleasesHeldButtonsAndCentresTheSticksAtOnce) {
    PadFixture pads(1u << 0);
    // Two buttons, the left trigger at 200, which is past the down threshold, and the left stick
    // pushed to one side and down.
    pads.xinput.slots[0].state.gamepad = {
        u16(input::xinput_a | input::xinput_dpad_up), 200, 0, 20000, -20000, 0, 0};
    pads.frame();
    XboxController& pad = pads.xbox(0);
    // The buttons must be seen held first, or the releases below would prove nothing.
    ASSERT_EQ(pad.button_values[XboxController::a], 1.0f);
    ASSERT_EQ(pad.axis_values[XboxController::dpad_axis].y, 1.0f);

    pads.xinput.slots[0].connected = false;
    // One frame is enough, because a connected pad is read on each update and the failed read
    // shows at once. Unlike a PS4 pad, an Xbox pad lets go of everything: buttons report a release
    // and axes go to 0.
    pads.frame();
    EXPECT_TRUE(pad.disconnected_this_frame());
    EXPECT_TRUE(pad.is_released(XboxController::a));
    EXPECT_TRUE(pad.is_released(XboxController::d_up));
    EXPECT_TRUE(pad.is_released(XboxController::left_trigger));
    for (const Vector3& axis : pad.axis_values) {
        EXPECT_EQ(axis.x, 0.0f);
        EXPECT_EQ(axis.y, 0.0f);
    }
}

TEST(XboxController, SticksAndTriggersScaleAndTheSticksTakeTheStandardDeadZones) {
    // Raw values are the reading over 32767, so -32768 gives slightly less than -1. The left dead
    // zone is 7849 of 32767 and the rest is stretched to 0 to 1: 16000 becomes (16000 - 7849) /
    // (32767 - 7849) = 0.327. The pair (5000, 5000) has a length of 7071, inside the zone, so both
    // parts become 0.
    const struct {
        i16 x, y;
        f32 raw_x, raw_y;
        f32 zoned_x, zoned_y; // through the left stick's own dead zone
    } sticks[] = {
        {16000, 0, 0.4883, 0.0f, 0.327f, 0.0f},
        {5000, 5000, 0.1526f, 0.1526f, 0.0f, 0.0f},
        {32767, 0, 1.0f, 0.0f, 1.0f, 0.0f},
        {-32768, 0, -1.0000305f, 0.0f, -1.0f, 0.0f},
    };
    PadFixture pads(1u << 0);
    XboxController& pad = pads.xbox(0);
    for (const auto& s : sticks) {
        SCOPED_TRACE(testing::Message() << s.x << ", " << s.y);
        pads.xinput.slots[0].state.gamepad.thumb_left_x = s.x;
        pads.xinput.slots[0].state.gamepad.thumb_left_y = s.y;
        pads.frame();
        const Vector3& raw = pad.axis_values[XboxController::left_axis];
        EXPECT_NEAR(raw.x, s.raw_x, 1e-4);
        EXPECT_NEAR(raw.y, s.raw_y, 1e-4);
        // The pad stores the raw stick, and the dead zone is applied by whoever reads it. A caller
        // that skips this step sees the drift of a resting stick.
        Vector3 zoned = apply_dead_zone(raw, pad.dead_zones[XboxController::left_axis]);
        EXPECT_NEAR(zoned.x, s.zoned_x, 1e-3);
        EXPECT_NEAR(zoned.y, s.zoned_y, 1e-3);
    }
    // The right stick has its own, larger zone.
    EXPECT_FLOAT_EQ(pad.dead_zones[XboxController::right_axis].size, 8689.0f / 32767.0f);

    const struct {
        u8 value;
        bool down;
    } triggers[] = {{0, false}, {127, false}, {128, true}, {255, true}};
    // The threshold lies between 127 / 255 = 0.498 and 128 / 255 = 0.502.
    for (const auto& t : triggers) {
        SCOPED_TRACE(int(t.value));
        pads.xinput.slots[0].state.gamepad.left_trigger = t.value;
        pads.frame();
        EXPECT_FLOAT_EQ(pad.button_values[XboxController::left_trigger], t.value / 255.0f);
        EXPECT_EQ(pad.button_values[XboxController::left_trigger] >= pad.down_threshold, t.down);
    }
}

TEST(XboxController, MotorsSendClampedSpeedsAndNothingWhileRumbleIsDisabled) {
    const struct {
        f32 left, right;
        bool enabled;
        u16 sent_left, sent_right;
    } cases[] = {
        {1.5f, 0.5f, true, 65535, 32767},
        {-0.2f, std::numeric_limits<f32>::quiet_NaN(), true, 0, 0},
        {1.0f, 1.0f, false, 0, 0},
    };
    PadFixture pads(1u << 3);
    XboxController& pad = pads.xbox(3);
    for (const auto& c : cases) {
        pad.rumble_motors[0].level = c.left;
        pad.rumble_motors[1].level = c.right;
        // Disabling rumble does not stop the sending: one vibration with both speeds 0 still goes
        // out, which also halts motors that were running.
        pad.rumble_enabled = c.enabled;
        // Cleared for each case, so the single vibration expected below is the one this update
        // sent.
        pads.xinput.slots[3].vibrations.clear();
        pads.input.frame(0.05f);
        ASSERT_EQ(pads.xinput.slots[3].vibrations.size(), 1u);
        EXPECT_EQ(pads.xinput.slots[3].vibrations[0].left_motor_speed, c.sent_left);
        EXPECT_EQ(pads.xinput.slots[3].vibrations[0].right_motor_speed, c.sent_right);
    }
    // An absent pad sends nothing.
    EXPECT_TRUE(pads.xinput.slots[0].vibrations.empty());
}

} // namespace
} // namespace korvalin::test
