// VirtualTouchPanel: a touch panel simulated with the mouse, for trying touch controls without
// touch hardware. The left button holds contact 0 at the cursor; the right button, while the left
// is held, adds contact 1 at the cursor and then mirrors contact 0 about that anchor, so moving
// the mouse pinches. The first extra button drags: while it and the left button are held the
// cursor's motion accumulates in the axis "accelerometer". The middle or second extra button is
// "back".
//
// It reads the mouse's values of the same frame, so the manager updates it after the mouse. The
// mouse is read, never written, and must outlive the panel. The application sets resolution to
// the window's client size. Main thread only.
#pragma once

#include "input/touch_panel.h"

namespace korvalin {

class Win32Mouse;

class VirtualTouchPanel final : public TouchPanel {
public:
    VirtualTouchPanel(Allocator& allocator, const Win32Mouse& mouse);

    void poll(f32 dt) override;

    const Win32Mouse* source_mouse;
    f32 anchor[2] = {0.0f, 0.0f};
    Vector3 drag{0.0f, 0.0f, 0.0f};
    f32 sim_locations[max_touch_contacts][2] = {};
    f32 sim_location_deltas[max_touch_contacts][2] = {};
    u8 sim_down[max_touch_contacts] = {}; // contacts 0 and 1 are used
    u8 sim_released[2] = {};
    u32 sim_touch_up[max_touch_contacts] = {};
    u32 sim_touch_down[max_touch_contacts] = {};
};

} // namespace korvalin
