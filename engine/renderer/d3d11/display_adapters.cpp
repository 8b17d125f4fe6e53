#include "renderer/d3d11/display_adapters.h"

namespace korvalin {

bool max_display_resolution(u32&, u32&, u32, u32) {
    return false;
}

} // namespace korvalin
