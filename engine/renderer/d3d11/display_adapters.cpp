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

} // namespace korvalin
