// layer_key: the sort key bits of the layer that the visualizer tests' hand-made programs draw in.
#pragma once

#include "renderer/device/render_context.h"

namespace korvalin::test {

constexpr u64 layer_key = u64(2) << sort_key::layer_shift;

} // namespace korvalin::test
