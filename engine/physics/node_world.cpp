/*
 * Keeps three global callbacks and forwards each query to its own, testing the graph and the
 * callback first so that a missing one gives null, -1 or false instead of a call through a null
 * pointer.
 */
#include "physics/node_world.h"

namespace korvalin {

namespace {

// Each is set separately, so installing one leaves the other two queries on their fallback
// answers.
NodeWorldReader installed_reader = nullptr;
NodeFinder installed_finder = nullptr;
NodeLinkedReader installed_linked_reader = nullptr;

} // namespace

void set_node_world_reader(NodeWorldReader reader) {
    installed_reader = reader;
}

const Matrix4x4* node_world(const SceneGraph* graph, i32 node) {
    return graph && installed_reader ? installed_reader(graph, node) : nullptr;
}

} // namespace korvalin

namespace korvalin {

void set_node_finder(NodeFinder finder) {
    installed_finder = finder;
}

i32 find_node(const SceneGraph* graph, u32 name) {
    return graph && installed_finder ? installed_finder(graph, name) : -1;
}

void set_node_linked_reader(NodeLinkedReader reader) {
    installed_linked_reader = reader;
}

bool node_linked(const SceneGraph* graph, i32 node) {
    return graph && installed_linked_reader && installed_linked_reader(graph, node);
}

} // namespace korvalin
