#include "renderer/d3d11/display_adapters.h"

#include "platform/window/desktop.h"

namespace korvalin {

bool max_display_resolution(u32& width, u32& height, u32 adapter, u32 output) {
    const window::DisplayOutput* target = window::display_output(adapter, output);
    if (!target || target->modes.empty())
        return false;
    u32 largest_width = 0, largest_height = 0;
    for (const window::DisplayMode& mode : target->modes) {
        largest_width = mode.width > largest_width ? mode.width : largest_width;
        largest_height = mode.height > largest_height ? mode.height : largest_height;
    }
    width = largest_width;
    height = largest_height;
    return true;
}

void for_each_display_mode(DisplayModeVisitor visit, void* user) {
    for (const window::DisplayAdapter& adapter : window::desktop().adapters) {
        for (u32 output = 0; output < adapter.outputs.size(); ++output) {
            const window::DisplayMode* kept = nullptr;
            for (const window::DisplayMode& mode : adapter.outputs[output].modes) {
                // Only sizes are listed: a size reported at several refresh rates in a row is
                // one mode.
                if (kept && kept->width == mode.width && kept->height == mode.height)
                    continue;
                kept = &mode;
                visit(user, output, mode.width, mode.height);
            }
        }
    }
}

} // namespace korvalin
