#include "renderer/d3d11/display_adapters.h"

namespace korvalin {

bool max_display_resolution(u32&, u32&, u32, u32) {
    return false;
}

void for_each_display_mode(DisplayModeVisitor, void*) {}

} // namespace korvalin
