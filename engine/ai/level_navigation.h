// How a level the world library places gets its navigation mesh: over its level resource's
// navigation data at the level's pose, from the level's allocator, checked first (a block the
// check refuses gives an empty mesh and a log line).
//
// Installed once at start-up on the main thread, before any world places a level.
#pragma once

namespace korvalin {

void install_level_navigation();

} // namespace korvalin
