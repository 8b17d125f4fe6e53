// The flow node kinds that reach a World, which this library puts into the flow runtime's table:
// units (spawn, unspawn now or once the running event has finished, teleport, events, node
// transforms, visibility, links, state-machine events, the unit callback and the unit node a
// level's graph drives a placed unit through), simple animations, sounds and sound events, the
// level's placed effects, physics pushes and collision switches, and the event sent to every
// level of the world.
//
// The nodes reach the world through their context's owner state: its world (the World's own
// owners object, which also answers the runtime's questions: world_owners.h), and its level's
// owner word for a level's graph and for a unit placed in a level, whose poses in node data are
// then the level's.
// What a node started and hears the end of later (a simple animation, a sound event) calls back
// through a FlowCallback that lives as long as the owner's unit (a level's prototype unit).
//
// install_world_flow_nodes runs once on the main thread before any graph does (the application
// calls it at start-up); the nodes run on the main thread. Nothing fails: a unit that no longer
// resolves, a missing world service, an unconnected variable or a name the unit lacks makes a
// node do nothing or take its default. An actor pointer read from instance data is used only
// when it names a live actor of the world's physics.
#pragma once

namespace korvalin {

void install_world_flow_nodes();

} // namespace korvalin
