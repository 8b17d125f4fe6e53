// The devices' script tables, run from Lua against an input manager on the fake XInput,
// DirectInput and HID backends: which tables exist, what each set answers, and that an index the
// device does not have answers nothing instead of reading past its tables.
#include "input/device_script_tables.h"
#include "input/direct_input_controller.h"
#include "input/ps4_pad.h"
#include "input/touch_panel.h"
#include "input/xbox_controller.h"
#include "script/math/math_tables.h"
#include "script/script_temporaries.h"
#include "tests/input/input_fixture.h"
#include "tests/input/pad_test_fixture.h"
#include "tests/support/doubles/fake_directinput.h"
#include "tests/support/doubles/fake_xinput.h"
#include "tests/support/lua_run.h"

#include <cstdio>
#include <string>

namespace korvalin::test {
namespace {

// show(...) writes every result, a vector temporary as (x, y, z) and a table's array part in
// braces, separated by blanks; no results give "".
constexpr const char* show_source = R"lua(
    local function one(v)
        if type(v) == "userdata" then
            return string.format("(%g, %g, %g)", Vector3.x(v), Vector3.y(v), Vector3.z(v))
        elseif type(v) == "table" then
            local parts = {}
            for i = 1, #v do parts[i] = one(v[i]) end
            return "{" .. table.concat(parts, " ") .. "}"
        elseif type(v) == "number" then
            return string.format("%g", v)
        end
        return tostring(v)
    end
    function show(...)
        local parts = {}
        for i = 1, select("#", ...) do parts[i] = one((select(i, ...))) end
        return table.concat(parts, " ")
    end
)lua";

// The pad library runs without its threads, with one DualShock 4 pad claimed by port 1's slot
// before the manager opens the ports. The first Xbox pad is plugged in and, with DirectInput, a
// joystick of one axis and two buttons is attached for the first DirectInput pad.
struct DeviceTables {
    explicit DeviceTables(bool direct_input = true)
        : ds4(claim_ds4()), prepared(prepare(direct_input)),
          environment(default_allocator(), nullptr, temp_settings()) {
        // The failure is set through a free function and not held by this fixture, so left in
        // place it would carry over into the next one built.
        input::set_directinput_create_failure(input::directinput_ok);
        register_math_tables(environment);
        register_input_device_tables(environment, manager());
        // Defines the global Lua function that the show method passes its expressions through, so
        // this has to run before the first show.
        EXPECT_EQ(run(show_source), "");
    }

    static LuaEnvironmentSettings temp_settings() {
        LuaEnvironmentSettings settings;
        settings.max_temp_vector3 = settings.max_temp_quaternion = 16;
        return settings;
    }
    // Runs as the initialiser of ds4 and uses library, which must therefore be declared first. The
    // device is plugged in before the library's pass, and the claim follows the pass.
    FakeHid::Device& claim_ds4() {
        FakeHid::Device& device = plug_ds4(library.hid, "/dev/hidraw0");
        library.pass();
        EXPECT_TRUE(library.begin(0));
        return device;
    }
    // Before the manager is built; the constructor lets DirectInput be created again.
    bool prepare(bool direct_input) {
        xinput.slots[0].connected = true;
        if (direct_input)
            directinput.plug(0x1234, 0x0001, 1, 0, 2);
        else
            input::set_directinput_create_failure(input::directinput_not_initialized);
        return true;
    }

    InputManager& manager() { return input.manager; }
    // Scripts count pads from 1 and the manager from 0, so this is the script's Pad1. The cast is
    // unchecked and relies on the slot holding an Xbox pad.
    XboxController& xbox() { return *static_cast<XboxController*>(manager().pads[0]); }
    DirectInputController& direct_input_pad() {
        // The script's Pad9. Use it only with a fixture built with DirectInput, since otherwise
        // there is no Pad9.
        return *static_cast<DirectInputController*>(manager().pads[8]);
    }
    void frame() { input.frame(); }
    // Gives back the text of the script's error, which the refusal cases search for the function's
    // name.
    std::string run(const std::string& source) { return run_lua(environment, source); }
    std::string show(const std::string& expressions) {
        return eval_lua(environment, expressions, "show");
    }

    // Members are initialised in the order declared here, and that order matters: claim_ds4 needs
    // library, prepare needs both fakes, and both must have run before input builds the manager.
    // The environment comes last, so it is destroyed first, while the manager its tables were
    // registered with still exists.
    PadLibraryFixture library;
    FakeHid::Device& ds4;
    FakeXInput xinput;
    FakeDirectInput directinput;
    // Carries no information; its initialiser is the hook that runs prepare after the fakes exist
    // and before input is built.
    bool prepared;
    InputFixture input;
    LuaEnvironment environment;
};

TEST(DeviceTables, PadTablesFollowDirectInputAndPanelsShareTheirDevice) {
    for (bool direct_input : {true, false}) {
        SCOPED_TRACE(direct_input);
        // A new fixture for each round, because whether DirectInput can be created has to be
        // settled before the manager is built.
        DeviceTables t(direct_input);
        // Checks the edges of the pad range: Pad8 exists either way, Pad9 and Pad12 only with
        // DirectInput, and nothing follows Pad12.
        EXPECT_EQ(t.show("Pad1 ~= nil, Pad8 ~= nil, Pad9 ~= nil, Pad12 ~= nil, Pad13"),
                  direct_input ? "true true true true nil" : "true true false false nil");
        // Looking up a function that a pad's table lacks gives nil and no error, which shows that
        // the light bar belongs to the PS4 pad and configure to neither the Xbox nor the PS4 pads.
        EXPECT_EQ(t.show("Pad1.type(), Pad5.type(), Pad5.set_light_bar_color ~= nil, "
                         "Pad1.set_light_bar_color, Pad4.configure, Pad8.configure"),
                  "xbox_controller ps4_pad true nil nil nil");
        if (direct_input) {
            EXPECT_EQ(t.show("Pad9.type(), Pad9.configure ~= nil, Pad9.user_id"),
                      "direct_input_controller true nil");
        }
        // Registered whether or not DirectInput could be set up.
        EXPECT_EQ(t.show("DirectInput.auto_poll(), DirectInput.VIRTUAL_AXIS_NEG"),
                  direct_input ? "true 6" : "false 6");
        EXPECT_EQ(t.show("Korvalin.Mouse == Mouse, Keyboard.type(), Mouse.category(), "
                         "Keyboard.category(), TouchPanel.type(), Tablet.name() ~= nil"),
                  "true win32_keyboard mouse keyboard generic_touch_panel true");
    }

    DeviceTables t;
    auto& panel = static_cast<TouchPanel&>(*t.manager().touch_panels[0]);
    // The real panel gets slot 3 and the simulated one slot 5, so the printed number tells which
    // device answered. The plain and the numbered table of a kind must agree.
    panel.contacts.has_contact[3] = 1;
    auto& simulated = static_cast<TouchPanel&>(*t.manager().simulated_touch_panel);
    simulated.contacts.has_contact[5] = 1;
    EXPECT_EQ(t.show("TouchPanel.contacts(), TouchPanel1.contacts(), "
                     "SimulatedTouchPanel.contacts(), SimulatedTouchPanel1.contacts(), "
                     "TouchPanel2"),
              "3 3 5 5 nil");
}

TEST(DeviceTables, NamesAndCategoriesComeFromTheDevice) {
    DeviceTables t;
    // A name is looked up only among the device's own buttons: space is 32 on the keyboard and
    // unknown to the mouse. A number is not taken as a name.
    EXPECT_EQ(t.show("Mouse.button_index('left'), Keyboard.button_index('space'), "
                     "Mouse.button_index('space'), Mouse.button_index(7)"),
              "0 32 nil nil");
    // Motor names differ between pad kinds: small is motor 0 on the PS4 pad and unknown on the
    // Xbox pad, whose motors are left and right.
    EXPECT_EQ(t.show("Pad1.axis_index('left'), Pad1.axis_name(2), Pad1.axis_index('up'), "
                     "Pad1.rumble_motor_index('right'), Pad1.rumble_motor_name(0), "
                     "Pad1.rumble_motor_index('small'), Pad5.rumble_motor_index('small')"),
              "0 dpad nil 1 left nil 0");
    // The name itself contains blanks, so the expected text divides into Xbox Controller 0,
    // gamepad, 16, 3, 2 and right_trigger.
    EXPECT_EQ(t.show("Pad1.name(), Pad1.category(), Pad1.num_buttons(), Pad1.num_axes(), "
                     "Pad1.num_rumble_motors(), Pad1.button_name(11)"),
              "Xbox Controller 0 gamepad 16 3 2 right_trigger");
    EXPECT_EQ(t.show("Pad1.button_locale_name(0), Mouse.left_handed_mouse(), "
                     "Pad1.CIRCULAR, Pad1.INDEPENDENT, Pad1.RAW"),
              " false 0 1 2");
    // The letter's own virtual key, and a byte above 0x7F that names no key.
    EXPECT_EQ(t.show("Keyboard.button_scan_code('A'), Keyboard.button_scan_code('\\200')"), "30 0");
    // Key names vary with the keyboard layout, so only the presence of one is checked. Scan code 0
    // returns no result at all; a returned nil would print as true nil.
    EXPECT_EQ(t.show("Keyboard.scan_code_name(30) ~= nil, Keyboard.scan_code_name(0)"), "true");
}

TEST(DeviceTables, AxesPassThroughTheDeadZoneAskedFor) {
    DeviceTables t;
    t.xinput.slots[0].state.gamepad.thumb_left_x = 24575; // 0.75
    t.frame();
    // Taken from the device object and not through Lua, so the expected values do not depend on
    // the functions under test.
    Vector3 raw = t.xbox().axis_values[0];
    DeadZone own = t.xbox().dead_zones[0];
    Vector3 circular = apply_dead_zone(raw, own);
    ASSERT_EQ(own.mode, DeadZoneMode::circular);
    // Guards the comparisons below: if the dead zone left this value unchanged, filtered and raw
    // results would look the same and prove nothing.
    ASSERT_NE(circular.x, raw.x);
    // Uses the same number format as the Lua show function, so both sides round alike and can be
    // compared as text.
    auto vector = [](const Vector3& v) {
        char text[64];
        std::snprintf(text, sizeof text, "(%g, %g, %g)", v.x, v.y, v.z);
        return std::string(text);
    };
    EXPECT_EQ(t.show("Pad1.axis(0)"), vector(circular));
    // The second argument is the mode, numbered as the pad's constants are: 0 circular, 1
    // independent, 2 raw.
    EXPECT_EQ(t.show("Pad1.axis(0, 2)"), vector(raw));
    EXPECT_EQ(t.show("Pad1.axis(0, 2, 0.9)"), vector(raw)); // RAW takes no size
    // Mode and size given in the call take the place of the pad's stored circular zone.
    EXPECT_EQ(t.show("Pad1.axis(0, 1, 0.5)"),
              vector(apply_dead_zone(raw, {DeadZoneMode::independent, 0.5f})));

    ASSERT_EQ(t.run("Pad1.set_dead_zone(0, 2, 0)"), "");
    // An axis read without a mode now follows the stored raw setting, and dead_zone answers the
    // mode and then the size, here 2 and 0.
    EXPECT_EQ(t.show("Pad1.axis(0), Pad1.dead_zone(0)"), vector(raw) + " 2 0");
    // The mark shows that a script chose this zone; the refusal test relies on it staying 0 after
    // a bad index.
    EXPECT_EQ(t.xbox().dead_zones[0].set_by_script, 1);
}

TEST(DeviceTables, ButtonsEdgesThresholdsAndRumble) {
    DeviceTables t;
    {
        // A is button 12 and the right shoulder button 9. With both going down in one frame,
        // any_pressed names the lower index, 9.
        t.xinput.slots[0].state.gamepad.buttons = input::xinput_a | input::xinput_right_shoulder;
        t.frame();
        EXPECT_EQ(
            t.show("Pad1.any_pressed(), Pad1.pressed(12), Pad1.button(9), Pad1.any_released()"),
            "9 true 1");
        // The buttons are still held, but a press counts only in the frame where it happens, so
        // both questions now answer no.
        t.frame();
        // Nothing in the middle of a list reads as nil there.
        EXPECT_EQ(t.show("Pad1.any_pressed(), Pad1.pressed(12)"), "nil false");
        // Only the shoulder is let go; A stays down and so must not count as released.
        t.xinput.slots[0].state.gamepad.buttons = input::xinput_a;
        t.frame();
        EXPECT_EQ(t.show("Pad1.any_released(), Pad1.released(9), Pad1.released(12)"),
                  "9 true false");
    }

    // Values are held within 0 to 1, so -1 becomes 0 and 3 becomes 1. Text counts as 0, and so
    // does 0/0, a NaN that fails every ordered comparison and could slip through a plain range
    // check.
    const struct {
        const char* value;
        const char* threshold;
    } thresholds[] = {{"0.25", "0.25"}, {"-1", "0"}, {"3", "1"}, {"'x'", "0"}, {"0/0", "0"}};
    for (const auto& c : thresholds) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(t.run(std::string("Pad1.set_down_threshold(") + c.value + ")"), "");
        EXPECT_EQ(t.show("Pad1.down_threshold()"), c.threshold);
    }

    // A period takes precedence over a frequency: 1 / 0.5 gives 2 and the 7 is ignored. The decay
    // is text and becomes 0, the levels not given become 1, and the missing offset becomes 0. The
    // call returns the effect's id.
    EXPECT_EQ(t.show("Pad1.rumble_effect(0, {period = 0.5, frequency = 7, attack = 0.1, "
                     "sustain = 1, release = 0.2, decay = 'slow'})"),
              "1");
    // Refers to the live motor, so the check after the stop call sees its effects emptied.
    const RumbleMotor& motor = t.xbox().rumble_motors[0];
    ASSERT_EQ(motor.effects.size(), 1u);
    const RumbleEffect& e = motor.effects[0];
    EXPECT_EQ(std::vector<f32>({e.frequency, e.attack_level, e.sustain_level, e.attack, e.sustain,
                                e.release, e.decay, e.offset}),
              std::vector<f32>({2, 1, 1, 0.1f, 1, 0.2f, 0, 0}));
    // An argument that is not a table still starts an effect. Ids run on across motors, so motor 1
    // gets id 2, and id 1 is found playing on motor 0 but not on motor 1.
    EXPECT_EQ(t.show("Pad1.rumble_effect(1, 'not a table'), Pad1.is_rumble_effect_playing(0, 1), "
                     "Pad1.is_rumble_effect_playing(1, 1)"),
              "2 true false");
    ASSERT_EQ(t.run("Pad1.stop_rumble_effect(0, 1); Pad1.set_rumble(1, 0.5); "
                    "Pad1.stop_all_rumble_effects(1); Pad1.set_rumble_enabled(false)"),
              "");
    EXPECT_TRUE(motor.effects.empty());
    EXPECT_TRUE(t.xbox().rumble_motors[1].effects.empty());
    // Stopping the effects leaves the level set directly by set_rumble alone.
    EXPECT_EQ(t.xbox().rumble_motors[1].level, 0.5f);
    EXPECT_EQ(t.xbox().rumble_enabled, 0);

    // Pad2 was not plugged in at any point, so it is neither active nor newly disconnected.
    EXPECT_EQ(t.show("Pad1.active(), Pad1.connected(), Pad2.active(), Pad2.disconnected()"),
              "true false false false");
}

TEST(DeviceTables, IndicesTheDeviceDoesNotHaveAreRefusedNamingTheFunction) {
    DeviceTables t;
    // Each error text is only a part to be found in the message; the first row spells out a full
    // one with index, function and device count. The index 4294967296 is 2 to the power 32, which
    // cut to 32 bits would become the valid button 0, so the range check has to come before any
    // narrowing. Negative indices must be refused as well.
    const struct {
        const char* call;
        const char* error;
    } cases[] = {
        {"Pad1.button(16)", "bad argument #1 to 'button' (no button 16: the device has 16)"},
        {"Pad1.button(-1)", "to 'button' (no button -1"},
        {"Pad1.pressed(4294967296)", "to 'pressed' (no button 4294967296"},
        {"Pad1.released(16)", "to 'released'"},
        {"Pad1.button_name(16)", "to 'button_name'"},
        {"Pad1.button_locale_name(16)", "to 'button_locale_name'"},
        {"Keyboard.button(100000)", "to 'button' (no button 100000: the device has 257)"},
        {"Pad1.axis(3)", "to 'axis' (no axis 3: the device has 3)"},
        {"Pad1.axis(3, 2)", "to 'axis'"},
        {"Pad1.axis_name(-1)", "to 'axis_name'"},
        {"Pad1.dead_zone(3)", "to 'dead_zone'"},
        {"Pad1.set_dead_zone(3, 1, 0.5)", "to 'set_dead_zone'"},
        {"Pad1.rumble_motor_name(2)", "to 'rumble_motor_name' (no motor 2: the device has 2)"},
        {"Pad1.set_rumble(2, 1)", "to 'set_rumble'"},
        {"Pad1.rumble_effect(2, {})", "to 'rumble_effect'"},
        {"Pad1.stop_rumble_effect(2, 1)", "to 'stop_rumble_effect'"},
        {"Pad1.is_rumble_effect_playing(2, 1)", "to 'is_rumble_effect_playing'"},
        {"Pad1.stop_all_rumble_effects(9)", "to 'stop_all_rumble_effects'"},
        {"Mouse.set_rumble(0, 1)", "to 'set_rumble' (no motor 0: the device has 0)"},
        {"TouchPanel.has_contact(64)", "to 'has_contact' (no contact slot 64: the device has 64)"},
        {"TouchPanel.edge(-1)", "to 'edge'"},
        {"TouchPanel.location(64)", "to 'location'"},
        {"TouchPanel.location_delta(64)", "to 'location_delta'"},
        {"TouchPanel.pressure(64)", "to 'pressure'"},
        {"TouchPanel.is_touch_down(64)", "to 'is_touch_down'"},
        {"TouchPanel.is_primary(64)", "to 'is_primary'"},
        {"Pad9.virtual_control(4)",
         "to 'virtual_control' (no virtual control 4: the device has 4)"},
        {"Pad9.virtual_control_raw(-1)", "to 'virtual_control_raw'"},
        {"Pad9.virtual_control_type(4)", "to 'virtual_control_type'"},
        {"Pad9.virtual_control_name(4)", "to 'virtual_control_name'"},
        {"Pad9.virtual_control_config(4)", "to 'virtual_control_config'"},
        {"Pad9.virtual_control_calibration(4)", "to 'virtual_control_calibration'"},
        {"Pad9.configure(0, 4, 0, 5, 6)", "bad argument #2 to 'configure'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        std::string error = t.run(c.call);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // The refused calls included set_rumble and set_dead_zone, so unchanged levels and marks show
    // that nothing was written before the refusal.
    for (const RumbleMotor& motor : t.xbox().rumble_motors)
        EXPECT_EQ(motor.level, 0.0f);
    for (const DeadZone& zone : t.xbox().dead_zones)
        EXPECT_EQ(zone.set_by_script, 0);

    // A DirectInput pad without a device has no controls and answers any index as such a pad.
    EXPECT_EQ(t.show("Pad10.num_virtual_controls(), Pad10.virtual_control(7), "
                     "Pad10.virtual_control_name(7), Pad10.virtual_control_calibration(7)"),
              "0 0  0 0");
    // Control 7 is accepted without effect on a pad with no device, while Pad9, which has four
    // controls, refuses even control 4.
    ASSERT_EQ(t.run("Pad10.configure(0, 7)"), "");
}

TEST(DeviceTables, KeyboardKeystrokesConstantsAndScanCodes) {
    DeviceTables t;
    InputManager::on_keystroke(&t.manager(), 'a');
    // A key that types no character enters the list as its constant, 1 for the left arrow, in
    // sequence with the typed characters around it.
    t.input.key_down(37, 0x4B, true); // the left arrow
    InputManager::on_keystroke(&t.manager(), 8);
    InputManager::on_keystroke(&t.manager(), 0x20AC); // €
    // Lies above 0xFFFF and so takes four bytes in UTF-8, which checks that the character is not
    // cut to 16 bits.
    InputManager::on_keystroke(&t.manager(), 0x1F600);
    // One past the last Unicode code point, 0x10FFFF, so it has no UTF-8 form. The blank before
    // the closing brace in the expected list is an entry without text.
    InputManager::on_keystroke(&t.manager(), 0x110000);
    // Windows reports either Shift key as the general key 16 in its key messages, so the state of
    // the left key is set before the message arrives.
    window::set_key_down(160, true); // the left Shift
    t.input.key_down(16, 42);
    t.frame();
    EXPECT_EQ(t.show("Keyboard.keystrokes()"), "{a 1 8 \xE2\x82\xAC \xF0\x9F\x98\x80 }");
    // Keys are asked for by scan code here: 42 came with the Shift message and is down, 43 is not.
    // The mouse answers 0 and raises no error.
    EXPECT_EQ(t.show("Keyboard.sc_button(42), Keyboard.sc_button(43), Mouse.sc_button(42)"),
              "1 0 0");
    // Keystrokes last for one frame; a frame without typing leaves an empty list.
    t.frame();
    EXPECT_EQ(t.show("Keyboard.keystrokes()"), "{}");

    // These are the numbers that appear in the keystroke list, such as 1 for the left arrow.
    // Backspace, tab, enter and escape match their ASCII control codes 8, 9, 13 and 27, so a typed
    // control character and the constant compare equal. The mouse table has none of them.
    EXPECT_EQ(t.show("Keyboard.LEFT, Keyboard.RIGHT, Keyboard.UP, Keyboard.DOWN, Keyboard.INSERT, "
                     "Keyboard.HOME, Keyboard.END, Keyboard.BACKSPACE, Keyboard.TAB, "
                     "Keyboard.PAGE_UP, Keyboard.PAGE_DOWN, Keyboard.ENTER, Keyboard.F1, "
                     "Keyboard.F12, Keyboard.ESCAPE, Keyboard.DELETE, Mouse.LEFT"),
              "1 2 3 4 5 6 7 8 9 11 12 13 14 25 27 26 nil");
}

TEST(DeviceTables, TouchPanelsReportTheirContacts) {
    DeviceTables t;
    InputManager& m = t.manager();
    m.resize_simulated_touch_panel(640, 480);
    InputManager::on_mouse_position(&m, 100, 50);
    // On the simulated panel a held mouse button acts as a finger: button 0 becomes contact 0 and
    // button 1 contact 1.
    InputManager::on_mouse_button_down(&m, 0);
    InputManager::on_mouse_button_down(&m, 1);
    t.frame();
    EXPECT_EQ(t.show("SimulatedTouchPanel.contacts()"), "0 1");
    // Both contacts began in the same frame, yet only contact 0 is primary. The resolution comes
    // back as a vector with 0 in z.
    EXPECT_EQ(t.show("SimulatedTouchPanel.num_contacts(), SimulatedTouchPanel.is_touch_down(0), "
                     "SimulatedTouchPanel.is_primary(0), SimulatedTouchPanel.is_primary(1), "
                     "SimulatedTouchPanel.resolution()"),
              "2 true true false (640, 480, 0)");
    // Nothing changed since the last frame, so the touch-down report ends while the contact itself
    // remains.
    t.frame();
    EXPECT_EQ(t.show("SimulatedTouchPanel.is_touch_down(0), SimulatedTouchPanel.has_contact(0)"),
              "false true");
    InputManager::on_mouse_button_up(&m, 0);
    t.frame();
    EXPECT_EQ(t.show("SimulatedTouchPanel.is_touch_up(0)"), "true");
    // The lift, too, is reported for one frame only.
    t.frame();
    EXPECT_EQ(t.show("SimulatedTouchPanel.is_touch_up(0)"), "false");

    // From here on the real panel's contact fields are written directly, and no further frame is
    // run that could update them before the script reads them.
    auto& panel = static_cast<TouchPanel&>(*m.touch_panels[0]);
    TouchContacts& c = panel.contacts;
    // The single bits 1, 2, 4 and 8 each name one edge. The last three, no bit, two bits at once
    // and a bit beyond those four, must give no result.
    const u32 edges[] = {1, 2, 4, 8, 0, 3, 16};
    for (u32 slot = 0; slot < 7; ++slot)
        c.edge[slot] = edges[slot];
    c.location[2][0] = 0.25f, c.location[2][1] = 0.5f;
    c.location_delta[2][0] = -1, c.location_delta[2][1] = 2;
    c.pressure[2] = 0.75f, c.size[2] = 3, c.major_axis_size[2] = 4, c.minor_axis_size[2] = 5;
    EXPECT_EQ(t.show("TouchPanel.edge(0), TouchPanel.edge(1), TouchPanel.edge(2), "
                     "TouchPanel.edge(3)"),
              "TOP BOTTOM LEFT RIGHT");
    // Asked one at a time, because a missing result in the middle of a list would be shown as nil.
    for (const char* none : {"TouchPanel.edge(4)", "TouchPanel.edge(5)", "TouchPanel.edge(6)"})
        EXPECT_EQ(t.show(none), "") << none;
    // The fields hold different values, so a function that reads the wrong one shows up in the
    // output.
    EXPECT_EQ(t.show("TouchPanel.location(2), TouchPanel.location_delta(2), "
                     "TouchPanel.pressure(2), TouchPanel.size(2), TouchPanel.major_axis_size(2), "
                     "TouchPanel.minor_axis_size(2), TouchPanel.accelerator_resolution()"),
              "(0.25, 0.5, 0) (-1, 2, 0) 0.75 3 4 5 (1, 1, 1)");
}

TEST(DeviceTables, Ps4PadsTakeColoursAndTellTheirUser) {
    DeviceTables t;
    auto& pad = static_cast<Ps4Pad&>(*t.manager().pads[4]);
    // A handle of zero or more means that the port is open, which the checks below rely on.
    ASSERT_GE(pad.handle, 0);
    // The claim gave the slot its user before any report came.
    EXPECT_EQ(t.show("Pad5.controller_type(), Pad5.user_id(), Pad5.previous_user_id()"), "NONE 1");
    // The report has to pass through the library's step and then the manager's frame before the
    // script sees the pad change from NONE to LOCAL.
    t.library.hid.push_report(t.ds4, ds4_report());
    ASSERT_TRUE(t.library.step(0));
    t.frame();
    EXPECT_EQ(t.show("Pad5.controller_type(), Pad5.user_id(), Pad5.user_name()"),
              "LOCAL 1 PS4 Pad 0");

    // Alpha, red, green, blue; each truncated and cut to 8 bits.
    LuaStack stack(t.environment.state());
    // The quaternion's four parts serve as the colour. Red 255.9 truncates to 255, green 384 is
    // 0x180 and keeps its low byte 0x80 or 128, and blue -1 wraps to 255.
    lua_push_quaternion(stack, {255.0f, 255.9f, 384.0f, -1.0f});
    lua_setglobal(t.environment.state(), "colour");
    // Sends whatever output is already waiting and forgets it, so the single write counted below
    // can only come from the colour call.
    t.library.serve_output();
    t.ds4.writes.clear();
    ASSERT_EQ(t.run("Pad5.set_light_bar_color(colour)"), "");
    t.library.serve_output();
    ASSERT_EQ(t.ds4.writes.size(), 1u);
    // Bytes 6, 7 and 8 of the written report carry red, green and blue; the alpha value is not
    // among them.
    EXPECT_EQ(std::vector<int>({t.ds4.writes[0][6], t.ds4.writes[0][7], t.ds4.writes[0][8]}),
              std::vector<int>({255, 128, 255}));

    // No argument, a plain number and a three-part vector are each refused with an error that
    // names the argument.
    for (const char* refused : {"Pad5.set_light_bar_color()", "Pad5.set_light_bar_color(0xFF0000)",
                                "Pad5.set_light_bar_color(Vector3(1, 2, 3))"}) {
        SCOPED_TRACE(refused);
        EXPECT_NE(t.run(refused).find("set_light_bar_color: argument 1 must be a colour"),
                  std::string::npos);
    }

    // A pad whose port could not be opened keeps a negative handle.
    auto& unopened = static_cast<Ps4Pad&>(*t.manager().pads[7]);
    // Sets by hand the state that a failed open leaves behind. The user functions must then answer
    // nil, while the controller type still answers NONE.
    unopened.handle = -1;
    EXPECT_EQ(t.show("Pad8.user_id(), Pad8.user_name(), Pad8.controller_type()"), "nil nil NONE");
}

TEST(DeviceTables, DirectInputPadsMapTheirVirtualControls) {
    DeviceTables t;
    // The one axis gives two controls, kinds 5 and 6 for its two directions, and the two buttons
    // follow as controls 2 and 3. An unbound control reports output -1 and calibration 127 to 0.
    EXPECT_EQ(t.show("Pad9.num_virtual_controls(), Pad9.virtual_control_name(2), "
                     "Pad9.virtual_control_type(0), Pad9.virtual_control_type(1), "
                     "Pad9.virtual_control_config(2), Pad9.virtual_control_calibration(2)"),
              "4 Button 0 5 6 -1 127 0");
    const DirectInputController& pad = t.direct_input_pad();
    EXPECT_EQ(t.show("Pad9.guid()"),
              std::string(pad.instance_guid_text) + " " + pad.product_guid_text);

    // Binding 0, from 128 and to 0 unless given; to only with from.
    ASSERT_EQ(t.run("Pad9.configure(3, 2)"), "");
    // The binding is read from both sides: control 2 names output 3, and output 3 lists the
    // controls bound to it as that type.
    EXPECT_EQ(t.show("Pad9.virtual_control_config(2), "
                     "Pad9.output_index_configs(3, DirectInput.CONTROL_BUTTON), "
                     "Pad9.virtual_control_calibration(2)"),
              "3 {2} 128 0");
    // The arguments are output, control, binding type, from and to. The third call gives text as
    // the type and is still accepted, with its calibration kept.
    ASSERT_EQ(t.run("Pad9.configure(1, 0, DirectInput.CONTROL_AXIS_X_POS, 100, 2000); "
                    "Pad9.configure(1, 1, DirectInput.CONTROL_AXIS_X_POS, 7); "
                    "Pad9.configure(5, 3, 'button', 90, 9)"),
              "");
    // Two controls may share an output, so the answer is a list. Bindings of another type to the
    // same output are left out, so type 0 finds none for output 1.
    EXPECT_EQ(t.show("Pad9.output_index_configs(1, DirectInput.CONTROL_AXIS_X_POS), "
                     "Pad9.output_index_configs(1, 0), Pad9.virtual_control_config(3)"),
              "{0 1} {} 5");
    // Control 0 keeps both its numbers, even 2000; control 1 was given only from, so its to is 0;
    // control 3 keeps 90 and 9.
    const char* ranges[][2] = {{"0", "100 2000"}, {"1", "7 0"}, {"3", "90 9"}};
    for (const auto& range : ranges)
        EXPECT_EQ(t.show(std::string("Pad9.virtual_control_calibration(") + range[0] + ")"),
                  range[1]);
    // Reset returns control 2 to the unbound state it had at the start, calibration included.
    ASSERT_EQ(t.run("Pad9.reset()"), "");
    EXPECT_EQ(t.show("Pad9.virtual_control_config(2), Pad9.virtual_control_calibration(2)"),
              "-1 127 0");

    // The joystick's values list its axis first, so the first button is at index 1, although it is
    // virtual control 2 because the axis takes up two controls.
    t.directinput.joysticks[0].values[1] = 0x80; // the first button
    t.frame();
    // The raw value 128 is read through the calibration from 127 to 0 and comes out as a full 1.
    EXPECT_EQ(t.show("Pad9.virtual_control(2), Pad9.virtual_control_raw(2)"), "1 128");
    ASSERT_EQ(t.run("Pad9.normalize()"), "");

    EXPECT_EQ(t.show("Pad10.guid()"), " ");
    // Attached while the manager is running, this joystick is picked up by the script's own poll,
    // with no frame in between. It has neither axes nor buttons, yet its one remaining item yields
    // four controls.
    t.directinput.plug(0x1234, 0x0002, 0, 1, 0);
    ASSERT_EQ(t.run("DirectInput.poll()"), "");
    EXPECT_EQ(t.show("Pad10.num_virtual_controls()"), "4");
    ASSERT_EQ(t.run("DirectInput.auto_poll(false)"), "");
    // An argument that is not a boolean is ignored. Lua counts text as true, so a plain truth test
    // would have switched polling back on.
    EXPECT_EQ(t.show("DirectInput.auto_poll('not a flag')"), "false");
    // Binding types and virtual control kinds are separate number ranges that both start at 0, so
    // 4 means a negative Y axis in one and d-pad right in the other.
    EXPECT_EQ(t.show("DirectInput.CONTROL_BUTTON, DirectInput.CONTROL_AXIS_Y_NEG, "
                     "DirectInput.VIRTUAL_BUTTON, DirectInput.VIRTUAL_DPAD_RIGHT"),
              "0 4 0 4");
}

} // namespace
} // namespace korvalin::test
