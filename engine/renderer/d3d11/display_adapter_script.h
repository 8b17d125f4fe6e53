// The DisplayAdapter script table: the machine's display adapters, their outputs and the display
// modes of each output, for scripts that offer a choice of resolution.
//
// Registered once per environment by the master registrar on the main thread. Nothing fails.
#pragma once

namespace korvalin {

class LuaEnvironment;

// Stands in until the table is built: DisplayAdapter exists and holds no functions.
void register_display_adapter_script_api(LuaEnvironment& environment);

} // namespace korvalin
