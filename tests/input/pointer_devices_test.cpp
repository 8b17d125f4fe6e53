// The mouse, the touch panel it simulates and the pen tablet, as the window's events drive them.
#include "input/pen_tablet.h"
#include "input/touch_panel.h"
#include "input/virtual_touch_panel.h"
#include "input/win32_mouse.h"
#include "tests/input/input_fixture.h"

#include <algorithm>

namespace korvalin::test {
namespace {

// Compares exactly, without a tolerance; the expected values in these tests are ones that floats
// hold or reach without rounding.
void expect_vector(const Vector3& v, f32 x, f32 y, f32 z) {
    EXPECT_EQ(v.x, x);
    EXPECT_EQ(v.y, y);
    EXPECT_EQ(v.z, z);
}

// Feeds the manager through the same static handlers the window's events call, with the manager as
// the context pointer. Events gather until frame() runs, and the tests look at the devices after
// it.
struct MouseFixture : InputFixture {
    Win32Mouse& mouse = *manager.win32_mouse;
    // The cast is unchecked: it relies on the manager's simulated panel being a VirtualTouchPanel.
    VirtualTouchPanel& panel = *static_cast<VirtualTouchPanel*>(manager.simulated_touch_panel);

    void wheel(f32 x, f32 y) {
        Vector3 notches{x, y, 0.0f};
        InputManager::on_mouse_wheel(&manager, &notches);
    }
    void move(f32 dx, f32 dy) {
        Vector3 motion{dx, dy, 0.0f};
        InputManager::on_mouse_move(&manager, &motion);
    }
    void button(u32 index, bool down) {
        (down ? InputManager::on_mouse_button_down : InputManager::on_mouse_button_up)(&manager,
                                                                                       index);
    }
    // The cursor at (x, y) in client pixels, y from the bottom row.
    void cursor(i32 x, i32 y) { InputManager::on_mouse_position(&manager, x, y); }
};

// The sign of a notch picks the button and its size does not matter: 2 notches away give one press
// of wheel_up, and half a notch to the right is enough for wheel_right. The axis keeps the amount,
// added up over the frame.
TEST(Mouse, WheelNotchesArePressAndReleaseInOneFrame) {
    const struct {
        const char* name;
        std::vector<Vector3> notches;
        std::vector<u32> buttons;
        Vector3 axis;
    } cases[] = {
        {"towards the user", {{0, -1, 0}}, {Win32Mouse::wheel_down}, {0, -1, 0}},
        {"away", {{0, 2, 0}}, {Win32Mouse::wheel_up}, {0, 2, 0}},
        {"left", {{-1, 0, 0}}, {Win32Mouse::wheel_left}, {-1, 0, 0}},
        {"right", {{0.5f, 0, 0}}, {Win32Mouse::wheel_right}, {0.5f, 0, 0}},
        {"both wheels",
         {{1, 0, 0}, {0, -1, 0}},
         {Win32Mouse::wheel_right, Win32Mouse::wheel_down},
         {1, -1, 0}},
        {"nothing", {{0, 0, 0}}, {}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, so no notch or edge of one case shows in the next.
        MouseFixture input;
        for (const Vector3& n : c.notches)
            input.wheel(n.x, n.y);
        input.frame();
        // Walks all wheel buttons, which needs their indices to lie together from wheel_up to
        // wheel_right. The ones not named by the case must stay quiet.
        for (u32 b = Win32Mouse::wheel_up; b <= Win32Mouse::wheel_right; ++b) {
            bool expected = std::find(c.buttons.begin(), c.buttons.end(), b) != c.buttons.end();
            EXPECT_EQ(input.mouse.is_pressed(b), expected) << b;
            EXPECT_EQ(input.mouse.is_released(b), expected) << b;
            // Both edges fall in one frame, so the button ends that frame up and its value is 0
            // although is_pressed holds.
            EXPECT_EQ(input.mouse.button_values[b], 0.0f);
        }
        const Vector3& axis = input.mouse.axis_values[Win32Mouse::wheel_axis];
        expect_vector(axis, c.axis.x, c.axis.y, c.axis.z);
        // A frame without wheel events must bring the axis back to 0, or one notch would scroll on
        // for ever.
        input.frame();
        expect_vector(input.mouse.axis_values[Win32Mouse::wheel_axis], 0, 0, 0);
    }
}

TEST(Mouse, DoubleClickShowsTheButtonAndItsDoubleInOneFrame) {
    MouseFixture input;
    // The window's double click: the button down, then its double down and up.
    input.button(0, true);
    input.button(5, true);
    // Only the double goes up here. The left button is still held, which is why its value is 1
    // below while the double shows both edges.
    input.button(5, false);
    input.frame();
    EXPECT_TRUE(input.mouse.is_pressed(Win32Mouse::left));
    EXPECT_EQ(input.mouse.button_values[Win32Mouse::left], 1.0f);
    EXPECT_TRUE(input.mouse.is_pressed(Win32Mouse::left_double));
    EXPECT_TRUE(input.mouse.is_released(Win32Mouse::left_double));
    // The name must lead to the same index, 5, that the window's events use for the double click.
    EXPECT_EQ(input.mouse.button_index(IdHash32("left_double")), 5u);
}

TEST(Mouse, MotionIsPerFrameAndTheCursorKeepsItsPlace) {
    MouseFixture input;
    // Motions within a frame add up: 3 + 1 = 4 and -2 + 1 = -1.
    input.move(3, -2);
    input.move(1, 1);
    input.cursor(40, 25);
    input.frame();
    expect_vector(input.mouse.axis_values[Win32Mouse::mouse_axis], 4, -1, 0);
    expect_vector(input.mouse.axis_values[Win32Mouse::cursor_axis], 40, 25, 0);
    // No event came in, so the motion falls to 0, while the cursor is a position and stays at (40,
    // 25).
    input.frame();
    expect_vector(input.mouse.axis_values[Win32Mouse::mouse_axis], 0, 0, 0);
    expect_vector(input.mouse.axis_values[Win32Mouse::cursor_axis], 40, 25, 0);
    // Dragged beyond the window's bottom edge, the cursor reads below 0, not near 2^32.
    input.cursor(-3, -7);
    // An index outside the buttons must be ignored and leave the rest of the frame's input intact,
    // as the cursor check after it shows.
    input.button(12, true); // not a button of the mouse
    input.frame();
    expect_vector(input.mouse.axis_values[Win32Mouse::cursor_axis], -3, -7, 0);
}

TEST(SimulatedTouchPanel, LeftButtonTouchesRightAddsAMirroredFingerReleasingLeftEndsBoth) {
    MouseFixture input;
    const TouchContacts& contacts = input.panel.contacts;
    input.cursor(100, 50);
    input.button(0, true);
    input.frame();
    EXPECT_EQ(input.panel.num_contacts(), 1u);
    EXPECT_TRUE(contacts.touch_down[0]);
    EXPECT_EQ(contacts.location[0][0], 100.0f);

    // The second finger goes down where the cursor is now, and this place becomes the centre of
    // the mirroring.
    input.button(1, true);
    input.frame();
    EXPECT_EQ(input.panel.num_contacts(), 2u);
    EXPECT_TRUE(contacts.touch_down[1]);
    // The down edge lasts one frame, so the first finger is held by now and no longer reports it.
    EXPECT_FALSE(contacts.touch_down[0]);

    // The cursor moves 10 to the right, so the mirrored finger goes to 2 * 100 - 110 = 90, and its
    // delta is the first finger's with the sign turned.
    input.cursor(110, 50);
    input.frame();
    EXPECT_EQ(contacts.location_delta[0][0], 10.0f);
    EXPECT_EQ(contacts.location[0][0], 110.0f);
    EXPECT_EQ(contacts.location[1][0], 90.0f); // mirrored about (100, 50)
    EXPECT_EQ(contacts.location_delta[1][0], -10.0f);

    // The right button is still down, yet the second finger ends as well, since it lives only as
    // long as the first.
    input.button(0, false);
    input.frame();
    // Reported once more with their end, then gone.
    EXPECT_EQ(input.panel.num_contacts(), 2u);
    EXPECT_TRUE(contacts.touch_up[0] && contacts.touch_up[1]);
    input.frame();
    EXPECT_EQ(input.panel.num_contacts(), 0u);
    EXPECT_FALSE(contacts.touch_up[0]);
    Array<u32> indices(default_allocator());
    input.panel.contact_indices(indices);
    EXPECT_TRUE(indices.empty());
}

TEST(SimulatedTouchPanel, FirstDeltaOfATouchIsFromWhereTheLastTouchOfItsSlotEnded) {
    MouseFixture input;
    input.cursor(10, 10);
    input.button(0, true);
    input.frame();
    // The slot keeps (10, 10), the place where this touch ends. The next touch starts at (30, 15),
    // so its first delta is (20, 5) and not 0.
    input.button(0, false);
    input.frame();
    input.cursor(30, 15);
    input.button(0, true);
    input.frame();
    EXPECT_EQ(input.panel.contacts.location_delta[0][0], 20.0f);
    EXPECT_EQ(input.panel.contacts.location_delta[0][1], 5.0f);
}

TEST(SimulatedTouchPanel, FirstExtraButtonDragsIntoTheAccelerometerAndBackIsMiddleOrSecondExtra) {
    MouseFixture input;
    input.cursor(0, 0);
    input.button(0, true);
    // The drag starts at (0, 0), where the cursor is when the button goes down.
    input.button(3, true);
    input.frame();
    input.cursor(5, 2);
    input.frame();
    input.cursor(8, 0);
    input.frame();
    // The axis holds the whole way from the start of the drag, 8 and 0, not the last frame's step
    // of 3 and -2.
    expect_vector(input.panel.axis_values[0], 8, 0, 0);
    // Letting go clears the axis even though the cursor moves on in the same frame.
    input.button(3, false);
    input.cursor(9, 0);
    input.frame();
    expect_vector(input.panel.axis_values[0], 0, 0, 0);

    input.button(4, true);
    input.frame();
    EXPECT_TRUE(input.panel.is_pressed(0));
    // Buttons 4 and 2 both drive the panel's button 0. With both held its value must stay 1 and
    // not reach 2.
    input.button(2, true);
    input.frame();
    EXPECT_EQ(input.panel.button_values[0], 1.0f); // clamped
}

TEST(SimulatedTouchPanel, SecondFingerNeedsTheFirstHeldOn) {
    MouseFixture input;
    input.button(0, true);
    input.frame();
    input.button(0, false);
    // The right button goes down in the frame that ends the first finger, so there is no held
    // finger to mirror.
    input.button(1, true);
    input.frame();
    // A finger is still reported in the frame of its end, so the count is taken one frame later.
    input.frame();
    EXPECT_EQ(input.panel.num_contacts(), 0u);
}

TEST(PenTablet, StaysDisconnectedWithoutATabletAndTakesPressureOnlyInProximity) {
    InputFixture input;
    PenTablet& pen = *input.manager.pen_tablet;
    // Without a tablet the pressure is dropped, not kept for later: the value stays 0 rather than
    // 0.8.
    InputManager::on_pen_pressure(&input.manager, 0.8f);
    input.frame();
    EXPECT_EQ(pen.connected, 0);
    EXPECT_EQ(pen.button_values[0], 0.0f);

    InputManager::on_pen_connected(&input.manager, true);
    // The connection counts at once, so a pressure that follows it within the same frame is taken.
    InputManager::on_pen_pressure(&input.manager, 0.6f);
    input.frame();
    EXPECT_EQ(pen.connected, 1);
    EXPECT_EQ(pen.button_values[0], 0.6f);
    EXPECT_FALSE(pen.is_pressed(0)); // no edges
    InputManager::on_pen_connected(&input.manager, false);
    // Out of proximity again, so 0.1 is ignored and the last pressure, 0.6, remains. The value
    // alone therefore does not tell whether the pen is there; connected does.
    InputManager::on_pen_pressure(&input.manager, 0.1f);
    input.frame();
    EXPECT_EQ(pen.connected, 0);
    EXPECT_EQ(pen.button_values[0], 0.6f);
}

TEST(GenericTouchPanel, NeverTouchesNorConnects) {
    InputFixture input;
    // Has to stop the test on failure, because the next line indexes the list.
    ASSERT_EQ(input.manager.touch_panels.size(), 1u);
    auto& panel = *static_cast<TouchPanel*>(input.manager.touch_panels[0]);
    input.frame();
    EXPECT_EQ(panel.connected, 0);
    EXPECT_EQ(panel.num_contacts(), 0u);
    EXPECT_STREQ(panel.name, "dummy_touch_panel");
}

} // namespace
} // namespace korvalin::test
