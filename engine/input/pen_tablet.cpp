#include "input/pen_tablet.h"

namespace korvalin {

PenTablet::PenTablet(Allocator& allocator) : InputController(allocator) {
    // A pen points like a mouse does; scripts group it there.
    type = "pen_tablet";
    name = "Pen Tablet";
    category = u32(ControllerCategory::mouse);
    set_button_count(1);
    if (complete)
        set_button_name(0, "pressure");
}

void PenTablet::poll(f32) {
    button_values[0] = pen_pressure;
}

} // namespace korvalin
