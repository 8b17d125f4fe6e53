// The display side of start-up: the main window, the renderer with its graphics device, and the
// main window's registration with the renderer, from the settings' platform block, the user
// settings and the command line.
//
// Each display choice has a default, a value in win32.renderer (the title: win32.window_name)
// and, for most, a user setting that overrides it. A value of the wrong kind counts as absent;
// a user setting overrides only when it has the kind named. Reading a user setting adds its key
// as nil, which the user settings file leaves out; when the requested window does not fit the
// display, the size it got is written to the user setting "screen_resolution".
//
// Called by Application::init on the main thread, in this order: open_main_window (only with
// rendering on; main_window is null otherwise), initialize_renderer, and register_main_window
// once the render configuration is loaded. A device below the minimum the engine needs ends the
// process through the renderer's fatal error. A main window the window layer cannot create is
// logged and left without a handle.
#pragma once

namespace korvalin {

class Application;

// Opens the main window and lists it in windows, first.
void open_main_window(Application& application);
// The render tables and the render interface, the render thread made a helper of the pool, the
// device settings and the screen aspect ratio read, and the device started with them.
void initialize_renderer(Application& application);
// Hands the main window (null without rendering, which the renderer answers with 0) to the
// renderer, fullscreen when the settings say so, and keeps the id it returns in
// window_render_ids.
void register_main_window(Application& application);

} // namespace korvalin
