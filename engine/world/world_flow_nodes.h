// The flow node kinds that reach a World, which this library puts into the flow runtime's table:
// the unit callback (5), the unit node through which a level's graph drives a unit placed in the
// level (10, run and input), and the event sent to every level of the world (38). Also what the
// runtime cannot read itself: a world's Lua environment, and the actors that physics events name.
//
// install_world_flow_nodes runs once on the main thread before any graph does (the application
// calls it at start-up); the nodes run on the main thread. A unit that no longer resolves makes
// a node do nothing; nothing here fails otherwise.
#pragma once

namespace korvalin {

void install_world_flow_nodes();

} // namespace korvalin
