// Stands in until unit events are built: no flow event fires and physics moves no node.
#include "foundation/seam_trace.h"
#include "world/unit.h"

namespace korvalin {

void Unit::trigger_unit_spawned() {
    seam_trace("Unit::trigger_unit_spawned");
}

void Unit::trigger_unit_despawning() {
    seam_trace("Unit::trigger_unit_despawning");
}

void Unit::trigger_flow_event(u32) {
    seam_trace("Unit::trigger_flow_event");
}

void Unit::trigger_physics_event(u32, const u8*) {
    seam_trace("Unit::trigger_physics_event");
}

void Unit::update_from_physics(u8*) {
    seam_trace("Unit::update_from_physics");
}

} // namespace korvalin
