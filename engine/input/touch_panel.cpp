/*
 * Counts and lists the held contacts by scanning the has_contact flags, which a derived panel's
 * poll fills.
 */
#include "input/touch_panel.h"

namespace korvalin {

TouchPanel::TouchPanel(Allocator& allocator) : InputController(allocator) {
    type = "touch_panel";
    category = u32(ControllerCategory::touch_panel);
}

u32 TouchPanel::num_contacts() const {
    u32 count = 0;
    // A non-zero flag adds one, whatever its value.
    for (u8 held : contacts.has_contact)
        count += held != 0;
    return count;
}

void TouchPanel::contact_indices(Array<u32>& out) const {
    for (u32 i = 0; i < max_touch_contacts; ++i)
        if (contacts.has_contact[i])
            out.push_back(i);
}

GenericTouchPanel::GenericTouchPanel(Allocator& allocator) : TouchPanel(allocator) {
    // Replaces the type set by the TouchPanel constructor, which runs first.
    type = "generic_touch_panel";
    name = "dummy_touch_panel";
}

} // namespace korvalin
