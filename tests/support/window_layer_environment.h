// Stops the window layer (its windows and SDL video) after the last test of a suite that
// opens windows. A suite registers it once with KORVALIN_WINDOW_LAYER_ENVIRONMENT.
#pragma once

#include "platform/window/window_layer.h"

#include <gtest/gtest.h>

namespace korvalin::test {

class WindowLayerEnvironment final : public testing::Environment {
public:
    void TearDown() override { window::shutdown(); }
};

} // namespace korvalin::test

#define KORVALIN_WINDOW_LAYER_ENVIRONMENT                                                          \
    static testing::Environment* const korvalin_window_layer_environment =                         \
        testing::AddGlobalTestEnvironment(new korvalin::test::WindowLayerEnvironment)
