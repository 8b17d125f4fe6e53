// Stands in for the display topology that DXGI reports and the screen size that the window
// metrics give: display adapters, each with outputs, each with its display modes.
//
// Main thread only. The desktop is read from SDL's displays when SDL video runs on a display,
// else (no video, or SDL's dummy driver) it is one 1920 x 1080 output at 60 Hz; a test installs a desktop of its own with set_desktop, so
// display settings can be tested without hardware. The first output of the first adapter is the
// primary one: its size is the screen size of system_metric.
#pragma once

#include "platform/window/window_layer.h"

#include <string>
#include <vector>

namespace korvalin::window {

struct DisplayMode {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t refresh_numerator = 0;
    uint32_t refresh_denominator = 1;
    bool operator==(const DisplayMode&) const = default;
};

struct DisplayOutput {
    std::string name;
    Rect desktop; // where the output sits on the desktop, in screen pixels
    std::vector<DisplayMode> modes;
};

struct DisplayAdapter {
    std::string description;
    std::vector<DisplayOutput> outputs;
};

struct Desktop {
    std::vector<DisplayAdapter> adapters;
};

const Desktop& desktop();
// Installs a fake desktop; null goes back to the real one.
void set_desktop(const Desktop* fake);

// The output, or null when the adapter or the output does not exist.
const DisplayOutput* display_output(uint32_t adapter, uint32_t output);
// The output's mode with the most pixels (the first of equals); false when the output does not
// exist or has no modes.
bool largest_display_mode(uint32_t adapter, uint32_t output, uint32_t& width, uint32_t& height);

} // namespace korvalin::window
