// chain: three nodes in a line, root, hip and hand, each one unit up y from its parent.
#pragma once

#include "tests/animation/scene_graph_fixture.h"

#include <vector>

namespace korvalin::test {

inline const std::vector<Node> chain{
    {"root", -1, {0, 0, 0}}, {"hip", 0, {0, 1, 0}}, {"hand", 1, {0, 1, 0}}};

} // namespace korvalin::test
