// The Viewport script table: scripts place the viewports that Application.create_viewport made.
//
// Registered by the master registrar on the main thread, after the Application table, whose
// registration stores the application: a viewport argument counts only while a live world of that
// application holds it, and any other value raises a Lua error naming the function.
#pragma once

namespace korvalin {

class LuaEnvironment;

// Viewport.set_rect, and set_data, get_data and has_data, which are the Camera table's functions
// themselves (registered before this table): they read the store of the object given.
void register_viewport_script_api(LuaEnvironment& environment);

} // namespace korvalin
