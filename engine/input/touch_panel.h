// TouchPanel: a device of up to 64 touch contacts, each with its location, the location's change
// in this poll, pressure, sizes, the panel edge it touches, and begin and end flags that last one
// poll. The script tables read the contacts directly.
//
// GenericTouchPanel is the panel without a driver: it never reports a contact and never becomes
// connected. Both are created by the input manager; main thread only.
#pragma once

#include "input/input_controller.h"

namespace korvalin {

constexpr u32 max_touch_contacts = 64;

// The panel edge a contact touches.
namespace touch_edge {
constexpr u32 none = 0;
constexpr u32 top = 1;
constexpr u32 bottom = 2;
constexpr u32 left = 4;
constexpr u32 right = 8;
} // namespace touch_edge

struct TouchContacts {
    u32 edge[max_touch_contacts];
    f32 location[max_touch_contacts][2];
    f32 location_delta[max_touch_contacts][2];
    f32 pressure[max_touch_contacts];
    f32 size[max_touch_contacts];
    f32 major_axis_size[max_touch_contacts];
    f32 minor_axis_size[max_touch_contacts];
    u32 touch_up[max_touch_contacts];   // non-zero: the contact ended in this poll
    u32 touch_down[max_touch_contacts]; // non-zero: the contact began in this poll
    u8 has_contact[max_touch_contacts];
    u32 primary; // index of the primary contact
};

class TouchPanel : public InputController {
public:
    explicit TouchPanel(Allocator& allocator);

    // How many contacts are held.
    u32 num_contacts() const;
    // Appends the index of every held contact, in ascending order.
    void contact_indices(Array<u32>& out) const;

    TouchContacts contacts{};
    f32 resolution[2] = {1.0f, 1.0f};
    f32 accelerator_resolution[3] = {1.0f, 1.0f, 1.0f};
};

class GenericTouchPanel final : public TouchPanel {
public:
    explicit GenericTouchPanel(Allocator& allocator);
    void poll(f32) override {}
};

} // namespace korvalin
