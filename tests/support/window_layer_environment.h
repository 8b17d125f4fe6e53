// Stops the window layer (its windows and SDL video) after the last test of a suite that opens
// windows. Including this header registers it, once per program however many sources include it.
#pragma once

#include "platform/window/window_layer.h"

#include <gtest/gtest.h>

namespace korvalin::test {

class WindowLayerEnvironment final : public testing::Environment {
public:
    void TearDown() override { window::shutdown(); }
};

inline testing::Environment* const window_layer_environment =
    testing::AddGlobalTestEnvironment(new WindowLayerEnvironment);

} // namespace korvalin::test
