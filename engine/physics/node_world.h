// The world matrix of a scene-graph node, which kinematic actors follow, whether a node hangs
// under a parent, and a node by name. Scene graphs belong to the world library above physics,
// so the world library installs the readers (when it makes a world with physics); until one is
// installed no actor follows its node, no node counts as linked and no node is found.
//
// Installed and called on the main thread.
#pragma once

#include "foundation/math/matrix.h"

namespace korvalin {

class SceneGraph;

// The node's world matrix, or null when the graph has no such node.
using NodeWorldReader = const Matrix4x4* (*)(const SceneGraph* graph, i32 node);

// Null uninstalls.
void set_node_world_reader(NodeWorldReader reader);
// Null without a graph or a reader, or when the reader finds no node.
const Matrix4x4* node_world(const SceneGraph* graph, i32 node);

// The index of the graph's node named name (IdHash32), -1 when it has none. Vehicles find their
// chassis and wheel nodes through it; installed with the reader.
using NodeFinder = i32 (*)(const SceneGraph* graph, u32 name);
void set_node_finder(NodeFinder finder);
// -1 without a graph or a finder.
i32 find_node(const SceneGraph* graph, u32 name);

// Whether the node is linked under a parent node (of its graph or of the graph it hangs under).
using NodeLinkedReader = bool (*)(const SceneGraph* graph, i32 node);

void set_node_linked_reader(NodeLinkedReader reader);
// False without a graph or a reader.
bool node_linked(const SceneGraph* graph, i32 node);

} // namespace korvalin
