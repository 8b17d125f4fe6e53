// Stands in until unit components are built: no actor, joint, mover or vehicle is made, and
// visibility changes nothing.
#include "foundation/seam_trace.h"
#include "world/unit.h"

namespace korvalin {

void Unit::create_physics() {
    seam_trace("Unit::create_physics");
}

void Unit::destroy_physics() {
    seam_trace("Unit::destroy_physics");
}

void Unit::set_unit_visibility(bool) {
    seam_trace("Unit::set_unit_visibility");
}

} // namespace korvalin
