// RenderDeviceSettings: what the application asks of the graphics device: adapter, fullscreen
// output, multisampling, the debug layer, vsync and the lowest feature level it accepts.
//
// Plain data, filled by the application from the settings and the user settings and read on the
// render thread while the render interface initialises the device.
#pragma once

#include "foundation/types.h"

namespace korvalin {

struct RenderDeviceSettings {
    i32 adapter_index = 0;
    i32 fullscreen_output = 0;
    i32 sample_count = 1;
    i32 sample_quality = 0;
    bool debug = false;
    bool vsync = false;
    // Direct3D feature level 10_0.
    i32 minimum_feature_level = 0xA000;
};

} // namespace korvalin
