#include "world/level.h"

#include "foundation/seam_trace.h"

namespace korvalin {

Level::~Level() {
    seam_trace("Level::~Level");
}

void Level::trigger_flow_event(u32) {
    seam_trace("Level::trigger_flow_event");
}

void Level::trigger_flow_input_with_unit(u32, u32, void*) {
    seam_trace("Level::trigger_flow_input_with_unit");
}

void Level::trigger_flow_input(u32) {
    seam_trace("Level::trigger_flow_input");
}

} // namespace korvalin
