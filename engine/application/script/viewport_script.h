// The Viewport script table: scripts place the viewports that Application.create_viewport made.
//
// Registered by the master registrar on the main thread, after the Application table, whose
// registration stores the application: a viewport argument counts only while a live world of that
// application holds it, and any other value raises a Lua error naming the function.
#pragma once

namespace korvalin {

class LuaEnvironment;

// Viewport.set_rect; the viewport's script data functions are not built yet.
void register_viewport_script_api(LuaEnvironment& environment);

} // namespace korvalin
