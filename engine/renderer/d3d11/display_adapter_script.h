// The DisplayAdapter script table: the machine's display adapters, their outputs and the display
// modes of each output, for scripts that offer a choice of resolution. Indices count from 0;
// "mode" gives a width and a height, "name" the adapter's name.
//
// The functions read the list the render interface made at start-up (empty without rendering)
// and never enumerate again. An index that is not a number inside the list (a negative one
// included) raises a Lua error naming the function, so nothing is read outside the list.
//
// Registered by the master registrar on the main thread with the list, which must outlive the
// environment; null stands for an empty list. Nothing fails.
#pragma once

#include "renderer/d3d11/display_adapters.h"

namespace korvalin {

class LuaEnvironment;

void register_display_adapter_script_api(LuaEnvironment& environment,
                                         const Array<DisplayAdapterInfo>* adapters);

} // namespace korvalin
