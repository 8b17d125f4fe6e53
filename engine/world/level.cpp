#include "world/level.h"

#include "foundation/seam_trace.h"

namespace korvalin {

Level::~Level() {
    seam_trace("Level::~Level");
}

void Level::trigger_flow_event(u32) {
    seam_trace("Level::trigger_flow_event");
}

} // namespace korvalin
