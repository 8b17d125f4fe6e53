// InputController: the one model every input device presents. Buttons are analog values with
// pressed and released edges that last one update; axes are three-component raw values, each
// with a dead zone applied when it is read; rumble motors sum a constant level and timed effects;
// the connected flag keeps its value of the previous update for connect and disconnect edges.
//
// A device derives from it, sets type, name and category, sizes and names its tables in its
// constructor and supplies poll (and send_output where it has outputs). The input manager owns
// every controller, created on its allocator, and calls update once per frame; the device script
// tables read the fields directly, which is why they are public.
//
// Main thread only; no lock. Failure: index arguments are not checked (callers pass indices
// below the table sizes); a table that could not get memory clears `complete`, and the manager
// does not keep such a device.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/hash_map.h"
#include "foundation/math/vector3.h"
#include "foundation/text/id_hash.h"
#include "foundation/text/string.h"

namespace korvalin {

enum class ControllerCategory : u32 { gamepad = 0, touch_panel = 1, mouse = 2, keyboard = 3 };

// The text of a category value ("gamepad", "touch_panel", "mouse", "keyboard"); null for a value
// outside the four.
const char* controller_category_name(u32 category);

// Any other stored value reads as raw.
enum class DeadZoneMode : u32 { circular = 0, independent = 1, raw = 2 };

struct DeadZone {
    DeadZoneMode mode = DeadZoneMode::circular;
    f32 size = 0.0f;
    // Set once a script chose this dead zone; a device that learns dead zones from its hardware
    // replaces only those whose flag is clear.
    u8 set_by_script = 0;
};

// circular: the length is clamped to 1 and rescaled past the size, the direction kept;
// independent: each component rescaled on its own; raw: unchanged.
Vector3 apply_dead_zone(const Vector3& value, const DeadZone& dead_zone);

// A timed rumble: an attack from 0 to attack_level, a decay to sustain_level, a sustain and a
// linear release to 0, optionally shaped by a raised sine of frequency Hz (phase offset in
// periods). Durations in seconds.
struct RumbleEffect {
    u32 id = 0;
    f32 frequency = 0.0f;
    f32 offset = 0.0f;
    f32 attack_level = 1.0f;
    f32 sustain_level = 1.0f;
    f32 attack = 0.0f;
    f32 decay = 0.0f;
    f32 sustain = 0.0f;
    f32 release = 0.0f;
    f32 time = 0.0f; // seconds since the effect started

    f32 duration() const { return attack + decay + sustain + release; }
    // The effect's contribution at its current time.
    f32 evaluate() const;
};

struct RumbleMotor {
    explicit RumbleMotor(Allocator& allocator) : effects(allocator) {}

    Array<RumbleEffect> effects; // in the order they were added
    f32 level = 0.0f;            // the constant part, set by the scripts
    f32 output = 0.0f;           // level plus the effects, as of the latest update; not clamped
};

class InputController {
public:
    static constexpr u32 no_index = 0xFFFFFFFFu;
    // Output is sent at most this often (the single-precision value of 1/30 s).
    static constexpr f32 output_interval = 0.033333335f;

    explicit InputController(Allocator& allocator);
    virtual ~InputController() = default;
    InputController(const InputController&) = delete;
    InputController& operator=(const InputController&) = delete;

    // The per-frame step: clear the edges, remember the connected flag, poll, advance the rumble
    // effects, then send output when connected and due.
    virtual void update(f32 dt);
    virtual void poll(f32 dt) = 0;
    virtual void send_output() {}

    // Sizing and naming, for the device's constructor. A name is copied; a name registered twice
    // keeps the later index.
    void set_button_count(u32 count);
    void set_button_name(u32 index, const char* name);
    void set_axis_count(u32 count);
    void set_axis_name(u32 index, const char* name);
    void set_rumble_motor_count(u32 count);
    void set_rumble_motor_name(u32 index, const char* name);
    // Sizes the three tables to the lists and names every entry; every axis starts raw. False,
    // with complete cleared, when a table could not get memory.
    bool set_tables(const char* const* buttons, u32 button_count, const char* const* axes,
                    u32 axis_count, const char* const* motors, u32 motor_count);
    // A motor's output as a share of full speed: clamped to [0, 1], a NaN still.
    static f32 motor_share(f32 output) {
        return output > 0.0f ? (output < 1.0f ? output : 1.0f) : 0.0f;
    }

    // Stores a value and records its edge against down_threshold. A NaN is never down and a NaN
    // before counts as down.
    void set_button(u32 index, f32 value);
    // Applies a queued event: the value 1 or 0 and its edge, without the threshold.
    void apply_button_event(u32 index, bool down);
    // Clears every button value, edge, scan-code value and axis value; connection, dead zones,
    // rumble and the devices' queues stay.
    void reset();

    bool is_pressed(u32 index) const { return test_bit(pressed, index); }
    bool is_released(u32 index) const { return test_bit(released, index); }
    bool connected_this_frame() const { return connected && !was_connected; }
    bool disconnected_this_frame() const { return was_connected && !connected; }

    // Name lookups by IdHash32; no_index for a name never registered.
    u32 button_index(IdHash32 name) const { return lookup(button_lookup, name); }
    u32 axis_index(IdHash32 name) const { return lookup(axis_lookup, name); }
    u32 rumble_motor_index(IdHash32 name) const { return lookup(rumble_motor_lookup, name); }

    // Appends an effect shaped as effect (its id and time are ignored) to the motor and returns
    // its id: ids start at 1 and are unique across the controller's motors. 0 when the effect
    // could not get memory.
    u32 add_rumble_effect(u32 motor, const RumbleEffect& effect);
    // Removes the first effect with that id, keeping the others' order; an unknown id does
    // nothing.
    void stop_rumble_effect(u32 motor, u32 id);
    bool is_rumble_effect_playing(u32 motor, u32 id) const;
    // Removes every effect; the level stays.
    void stop_all_rumble_effects(u32 motor);
    // Advances every effect by dt, drops those that have run their course and sums each motor's
    // output.
    void update_rumble(f32 dt);

    Allocator* allocator;
    const char* type = "";
    const char* name = "";
    u32 category = 0;
    Array<f32> button_values;
    HashMap<u32, f32> scan_code_values; // by hardware scan code; only the message keyboard
    Array<String> button_locale_names;  // the keyboards' layout names; empty elsewhere
    Array<String> button_names;         // empty for an unnamed button
    HashMap<IdHash32, u32> button_lookup;
    Array<u32> pressed; // bit b of word b / 32: button b went down in this update
    Array<u32> released;
    u8 was_connected = 0;
    u8 connected = 0;
    f32 down_threshold = 0.5f;
    f32 output_timer = 0.0f;
    Array<Vector3> axis_values; // raw, as the device wrote them
    Array<String> axis_names;
    Array<DeadZone> dead_zones;
    HashMap<IdHash32, u32> axis_lookup;
    u32 last_rumble_effect_id = 0;
    u8 rumble_enabled = 1;
    Array<RumbleMotor> rumble_motors;
    Array<String> rumble_motor_names;
    HashMap<IdHash32, u32> rumble_motor_lookup;
    // False once a table could not get memory while the device was built.
    bool complete = true;

protected:
    // Zeroes every word of the edge bit sets.
    void clear_edges();

private:
    static bool test_bit(const Array<u32>& bits, u32 index) {
        return index / 32 < bits.size() && (bits[index / 32] >> (index % 32)) & 1u;
    }
    static u32 lookup(const HashMap<IdHash32, u32>& map, IdHash32 name) {
        const u32* index = map.get(name);
        return index ? *index : no_index;
    }
    void name_entry(Array<String>& names, HashMap<IdHash32, u32>& lookup, u32 index,
                    const char* name);
};

} // namespace korvalin
