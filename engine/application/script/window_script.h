// The Window script table: scripts open and close windows and control the window they draw
// into (focus, title, cursor shape, visibility and clipping, resizing, system keystrokes) and read
// the input method's candidates, composition and committed strings. Filled by
// register_application_script_api, in two parts around the Application functions.
//
// Main thread only, inside Lua calls. A window argument comes first and may be left out: then
// the function acts on the application's first window, and with no window at all it does nothing
// and answers false (clip_cursor: true), nothing (is_resizable, is_fullscreen) or empty text and
// candidates. A window's userdata is cleared when Window.close destroys it, and it then counts as
// no window; is_closing answers true for it. Window.is_closing and Window.close without a window
// raise a script error.
#pragma once

namespace korvalin {

class LuaEnvironment;

// Every entry but the last, in registration order.
void register_window_script_functions(LuaEnvironment& environment);
// Window.set_cursor_position, registered after the Application functions.
void register_window_cursor_position(LuaEnvironment& environment);

} // namespace korvalin
