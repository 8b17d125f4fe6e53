#include "world/level.h"

#include "foundation/seam_trace.h"

namespace korvalin {

Level::~Level() {
    seam_trace("Level::~Level");
}

} // namespace korvalin
