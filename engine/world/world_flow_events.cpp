// Stands in until the flow-event queue is built: nothing is ever queued, so nothing is dropped.
#include "world/world.h"

namespace korvalin {

u32 World::cancel_flow_events(Unit*) {
    return 0;
}

} // namespace korvalin
