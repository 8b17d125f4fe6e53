// Stands in until unit events are built: the spawn and despawn flow events fire nothing.
#include "foundation/seam_trace.h"
#include "world/unit.h"

namespace korvalin {

void Unit::trigger_unit_spawned() {
    seam_trace("Unit::trigger_unit_spawned");
}

void Unit::trigger_unit_despawning() {
    seam_trace("Unit::trigger_unit_despawning");
}

} // namespace korvalin
