/*
 * Holds what controllers have in common: named buttons, axes and rumble motors, the press and
 * release edges, and the frame step that drives them. A derived class sizes and names its tables
 * once through set_tables, then supplies values from its poll. Each update clears the edges,
 * polls, mixes the rumble and sends output when it is due, so edges describe one update at a time.
 * Indices passed to the button and rumble methods are not checked and must lie within the sizes
 * set before.
 */
#include "input/input_controller.h"

#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

constexpr const char* category_names[] = {"gamepad", "touch_panel", "mouse", "keyboard"};

// The scalar rescale of a dead zone: 0 inside, the rest stretched back to the full range.
f32 rescale(f32 x, f32 size) {
    // With size 0.2 an input of 0.6 gives 0.4 / 0.8 = 0.5. At size 1, inputs from -1 to 1 return 0
    // and never reach the division.
    if (x > size)
        return (x - size) / (1.0f - size);
    if (x < -size)
        return (x + size) / (1.0f - size);
    return 0.0f;
}

template <class T> bool resize_to(Array<T>& array, u32 count) {
    return array.resize(count) && array.size() == count;
}

} // namespace

const char* controller_category_name(u32 category) {
    return category < 4 ? category_names[category] : nullptr;
}

Vector3 apply_dead_zone(const Vector3& value, const DeadZone& dead_zone) {
    f32 size = dead_zone.size;
    switch (dead_zone.mode) {
    case DeadZoneMode::circular: {
        f32 length = std::sqrt(value.x * value.x + value.y * value.y + value.z * value.z);
        // Written as a negation so that a NaN length gives zero as well, and no division by zero
        // follows.
        if (!(length > 0.0f))
            return {0.0f, 0.0f, 0.0f};
        Vector3 direction{value.x / length, value.y / length, value.z / length};
        // Only the length is rescaled, so the direction survives: (0.3, 0.4, 0) has length 0.5 and
        // with size 0.2 becomes (0.225, 0.3, 0). Lengths above 1, such as a full diagonal, are cut
        // to 1 first.
        f32 scale = rescale(length > 1.0f ? 1.0f : length, size);
        return {direction.x * scale, direction.y * scale, direction.z * scale};
    }
    case DeadZoneMode::independent:
        return {rescale(value.x, size), rescale(value.y, size), rescale(value.z, size)};
    default:
        return value;
    }
}

// Phases are tested from the last to the first, each by its start. The strict comparisons skip a
// phase of zero length, so neither release nor decay can be 0 where it is a divisor.
f32 RumbleEffect::evaluate() const {
    f32 t = time;
    f32 envelope;
    if (t > attack + decay + sustain + release) {
        return 0.0f;
    } else if (t > attack + decay + sustain) {
        f32 u = (t - (attack + decay + sustain)) / release;
        envelope = (1.0f - u) * sustain_level;
    } else if (t > attack + decay) {
        envelope = sustain_level;
    } else if (t > attack) {
        f32 u = (t - attack) / decay;
        // Blends from attack_level to sustain_level: half-way through the decay, levels 1 and 0.5
        // give 0.75.
        envelope = (1.0f - u) * attack_level + u * sustain_level;
    } else {
        // Every attack starts at 0, an instant one too (0 / 0 would make the motor's sum NaN).
        envelope = attack > 0.0f ? t / attack * attack_level : 0.0f;
    }
    if (frequency != 0.0f) {
        constexpr f32 two_pi = 6.2831855f;
        // Scales the envelope by a sine moved into 0 to 1. The quarter-turn shift starts it at its
        // lowest point: with offset 0 and frequency 2 the factor is 0 at time 0 and 1 at 0.25.
        envelope *= (std::sin(two_pi * (frequency * t + offset - 0.25f)) + 1.0f) * 0.5f;
    }
    return envelope;
}

InputController::InputController(Allocator& allocator)
    : allocator(&allocator), button_values(allocator), scan_code_values(allocator),
      button_locale_names(allocator), button_names(allocator), button_lookup(allocator),
      pressed(allocator), released(allocator), axis_values(allocator), axis_names(allocator),
      dead_zones(allocator), axis_lookup(allocator), rumble_motors(allocator),
      rumble_motor_names(allocator), rumble_motor_lookup(allocator) {}

// The order matters: edges are cleared before poll sets new ones, was_connected is saved before
// poll can change connected, and rumble is mixed before send_output so that it can use this
// frame's levels.
void InputController::update(f32 dt) {
    clear_edges();
    was_connected = connected;
    poll(dt);
    update_rumble(dt);
    output_timer += dt;
    // Sends at most once per update. The timer also runs while disconnected, so after a full
    // interval away output is due on the first connected update.
    if (connected && output_timer >= output_interval) {
        output_timer -= output_interval;
        send_output();
    }
    // At most one period is owed: time away, or frames slower than the output rate, would
    // otherwise be paid back with output on every frame for as long.
    if (output_timer > output_interval)
        output_timer = output_interval;
}

void InputController::set_button_count(u32 count) {
    // One bit per button, rounded up to whole words: 16 buttons need 1 word, 33 need 2.
    u32 words = (count + 31) / 32;
    bool sized = resize_to(button_values, count) && resize_to(button_names, count) &&
                 resize_to(button_locale_names, count) && resize_to(pressed, words) &&
                 resize_to(released, words);
    // Once false, complete stays false; a later successful resize does not hide an earlier
    // failure.
    complete = complete && sized;
}

void InputController::name_entry(Array<String>& names, HashMap<IdHash32, u32>& lookup, u32 index,
                                 const char* name) {
    if (index >= names.size()) {
        complete = false;
        return;
    }
    names[index].assign(name);
    // The stored length is compared with the source to detect a name that was not copied in full.
    bool named = names[index].length() == std::strlen(name) && lookup.set(IdHash32(name), index);
    complete = complete && named;
}

void InputController::set_button_name(u32 index, const char* name) {
    name_entry(button_names, button_lookup, index, name);
}

void InputController::set_axis_count(u32 count) {
    bool sized = resize_to(axis_values, count) && resize_to(axis_names, count) &&
                 resize_to(dead_zones, count);
    complete = complete && sized;
}

void InputController::set_axis_name(u32 index, const char* name) {
    name_entry(axis_names, axis_lookup, index, name);
}

void InputController::set_rumble_motor_count(u32 count) {
    bool sized = resize_to(rumble_motors, count) && resize_to(rumble_motor_names, count);
    complete = complete && sized;
}

void InputController::set_rumble_motor_name(u32 index, const char* name) {
    name_entry(rumble_motor_names, rumble_motor_lookup, index, name);
}

bool InputController::set_tables(const char* const* buttons, u32 button_count,
                                 const char* const* axes, u32 axis_count, const char* const* motors,
                                 u32 motor_count) {
    set_button_count(button_count);
    set_axis_count(axis_count);
    set_rumble_motor_count(motor_count);
    // Stops before the loops below, because dead_zones is indexed directly and needs its full
    // size.
    if (!complete)
        return false;
    for (u32 button = 0; button < button_count; ++button)
        set_button_name(button, buttons[button]);
    for (u32 axis = 0; axis < axis_count; ++axis) {
        set_axis_name(axis, axes[axis]);
        dead_zones[axis] = {DeadZoneMode::raw, 0.0f, 0};
    }
    for (u32 motor = 0; motor < motor_count; ++motor)
        set_rumble_motor_name(motor, motors[motor]);
    return complete;
}

// An edge is a crossing of down_threshold since the last stored value: with a threshold of 0.5,
// going from 0.3 to 0.7 marks a press, and 0.7 to 0.9 marks nothing.
void InputController::set_button(u32 index, f32 value) {
    f32 threshold = down_threshold;
    f32 previous = button_values[index];
    bool down = value >= threshold;
    bool was_down = !(previous < threshold);
    button_values[index] = value;
    // Button 33 is bit 1 of word 1.
    u32 bit = 1u << (index % 32);
    if (down && !was_down)
        pressed[index / 32] |= bit;
    else if (!down && was_down)
        released[index / 32] |= bit;
}

// Marks the edge without looking at the previous value, so a press and release between two updates
// leave both bits set, and a repeated press is marked again.
void InputController::apply_button_event(u32 index, bool down) {
    button_values[index] = down ? 1.0f : 0.0f;
    (down ? pressed : released)[index / 32] |= 1u << (index % 32);
}

void InputController::clear_edges() {
    for (u32& word : pressed)
        word = 0;
    for (u32& word : released)
        word = 0;
}

// Held buttons drop to 0 without a release edge. Names, dead zones and rumble are left alone.
void InputController::reset() {
    for (f32& value : button_values)
        value = 0.0f;
    scan_code_values.clear();
    clear_edges();
    for (Vector3& value : axis_values)
        value = {0.0f, 0.0f, 0.0f};
}

u32 InputController::add_rumble_effect(u32 motor, const RumbleEffect& effect) {
    Array<RumbleEffect>& effects = rumble_motors[motor].effects;
    u32 before = effects.size();
    RumbleEffect added = effect;
    added.id = last_rumble_effect_id + 1;
    added.time = 0.0f;
    effects.push_back(added);
    // A list that did not grow means the effect was not stored; 0 reports that, and the id is not
    // used up. Ids are shared by all motors of the controller.
    if (effects.size() == before)
        return 0;
    last_rumble_effect_id = added.id;
    return added.id;
}

void InputController::stop_rumble_effect(u32 motor, u32 id) {
    Array<RumbleEffect>& effects = rumble_motors[motor].effects;
    for (RumbleEffect& effect : effects) {
        if (effect.id == id) {
            // Must return at once, since erasing changes the array the loop is walking.
            effects.erase(&effect);
            return;
        }
    }
}

bool InputController::is_rumble_effect_playing(u32 motor, u32 id) const {
    for (const RumbleEffect& effect : rumble_motors[motor].effects)
        if (effect.id == id)
            return true;
    return false;
}

void InputController::stop_all_rumble_effects(u32 motor) {
    rumble_motors[motor].effects.clear();
}

void InputController::update_rumble(f32 dt) {
    for (RumbleMotor& motor : rumble_motors) {
        f32 sum = motor.level;
        Array<RumbleEffect>& effects = motor.effects;
        for (u32 i = 0; i < effects.size();) {
            RumbleEffect& effect = effects[i];
            effect.time += dt;
            if (effect.time > effect.duration()) {
                // The index stays put because the next effect moves into this slot; advancing it
                // would skip that one.
                effects.erase(&effect);
                continue;
            }
            sum += effect.evaluate();
            ++i;
        }
        // The sum of the base level and the running effects is not clamped, so overlapping effects
        // can exceed 1.
        motor.output = sum;
    }
}

} // namespace korvalin
