/*
 * Turns mouse button levels and the cursor position into two touch contacts. Each poll first finds
 * which contacts begin or end, then moves the held ones, then copies the simulated arrays into
 * contacts, and only after that drops the ended ones. The sim_ arrays carry the state between
 * polls, so the order of these stages matters.
 */
#include "input/virtual_touch_panel.h"

#include "input/win32_mouse.h"

#include <cstring>

namespace korvalin {

VirtualTouchPanel::VirtualTouchPanel(Allocator& allocator, const Win32Mouse& mouse)
    : TouchPanel(allocator), source_mouse(&mouse) {
    type = "virtual_touch_panel";
    name = "Simulated Touch Panel";
    set_button_count(1);
    set_axis_count(1);
    if (!complete)
        return;
    set_button_name(0, "back");
    set_axis_name(0, "accelerometer");
    dead_zones[0] = {DeadZoneMode::raw, 0.0f, 0};
}

void VirtualTouchPanel::poll(f32) {
    const Win32Mouse& mouse = *source_mouse;
    const Array<f32>& buttons = mouse.button_values;
    connected = 1;
    std::memset(sim_touch_up, 0, sizeof sim_touch_up);
    std::memset(sim_touch_down, 0, sizeof sim_touch_down);

    // Two buttons share "back": with both held the sum is 2, which the clamp brings to 1.
    f32 back = buttons[Win32Mouse::middle] + buttons[Win32Mouse::extra_2];
    set_button(0, back < 0.0f ? 0.0f : back > 1.0f ? 1.0f : back);

    bool left = buttons[Win32Mouse::left] != 0.0f;
    bool right = buttons[Win32Mouse::right] != 0.0f;

    if (!sim_down[0] && left) {
        sim_touch_down[0] = 1;
        sim_down[0] = 1;
    } else if (sim_down[0] && !left) {
        sim_touch_up[0] = 1;
        sim_released[0] = 1;
        // The second contact can't outlive the first, which it mirrors, so both end in the same
        // poll even if the right button is still down.
        if (sim_down[1]) {
            sim_touch_up[1] = 1;
            sim_released[1] = 1;
        }
    }

    u32 cursor = Win32Mouse::cursor_axis;
    // A second finger needs the first one held on: one that ends in this poll would leave it
    // alone, unmirrored, until the right button let go.
    if (sim_down[0] && !sim_released[0] && right && !sim_down[1]) {
        // The anchor is fixed once, where the second contact begins. Both contacts start there:
        // with the anchor at x 100 and the cursor at 100 the mirror is 100, and moving the cursor
        // to 110 puts contact 1 at 90.
        Vector3 at = apply_dead_zone(mouse.axis_values[cursor], mouse.dead_zones[cursor]);
        anchor[0] = at.x;
        anchor[1] = at.y;
        sim_touch_down[1] = 1;
        sim_down[1] = 1;
    } else if (sim_down[1] && !right) {
        sim_touch_up[1] = 1;
        sim_released[1] = 1;
    }

    // Still true in the poll that ends the contact, so its last location is up to date.
    if (sim_down[0]) {
        Vector3 at = apply_dead_zone(mouse.axis_values[cursor], mouse.dead_zones[cursor]);
        f32 dx = at.x - sim_locations[0][0];
        f32 dy = at.y - sim_locations[0][1];
        sim_location_deltas[0][0] = dx;
        sim_location_deltas[0][1] = dy;
        sim_locations[0][0] = at.x;
        sim_locations[0][1] = at.y;
        // The sum restarts from zero once the left button is held without the extra one. With no
        // contact held this block is skipped and the axis keeps its last value.
        if (buttons[Win32Mouse::extra_1] != 0.0f) {
            drag.x += dx;
            drag.y += dy;
        } else {
            drag = {0.0f, 0.0f, 0.0f};
        }
        if (sim_down[1]) {
            // Contact 1 mirrors contact 0 about the anchor.
            f32 px = 2.0f * anchor[0] - at.x;
            f32 py = 2.0f * anchor[1] - at.y;
            sim_location_deltas[1][0] = px - sim_locations[1][0];
            sim_location_deltas[1][1] = py - sim_locations[1][1];
            sim_locations[1][0] = px;
            sim_locations[1][1] = py;
        }
    }
    axis_values[0] = drag;

    // Copied before the release loop clears sim_down, so an ending contact still counts as held
    // while its touch_up is set. These copies take the size of the source, so source and target
    // arrays must keep the same shape.
    std::memcpy(contacts.has_contact, sim_down, sizeof sim_down);
    contacts.primary = 0;
    std::memcpy(contacts.location, sim_locations, sizeof sim_locations);
    std::memcpy(contacts.location_delta, sim_location_deltas, sizeof sim_location_deltas);
    std::memcpy(contacts.touch_up, sim_touch_up, sizeof sim_touch_up);
    std::memcpy(contacts.touch_down, sim_touch_down, sizeof sim_touch_down);

    // An ended contact is reported once more, with its end, before it is let go.
    for (u32 i = 0; i < 2; ++i) {
        if (sim_released[i])
            sim_down[i] = 0;
        sim_released[i] = 0;
    }
}

} // namespace korvalin
