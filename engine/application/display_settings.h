// The display side of start-up: the main window, the renderer with its graphics device, and the
// main window's registration with the renderer, from the settings' platform block, the user
// settings and the command line.
//
// Called by Application::init on the main thread, in this order: open_main_window (only with
// rendering on; main_window is null otherwise), initialize_renderer, and register_main_window
// once the render configuration is loaded. A device below the minimum the engine needs ends the
// process through the renderer's fatal error.
#pragma once

namespace korvalin {

class Application;

// Stands in until the display settings are built: no window opens.
void open_main_window(Application& application);
// Stands in until the display settings are built: the render tables and the render interface,
// the render thread made a helper of the pool, and the device started with default settings.
void initialize_renderer(Application& application);
// Hands the main window (null without rendering, which the renderer answers with 0) to the
// renderer and keeps the id it returns in window_render_ids.
void register_main_window(Application& application);

} // namespace korvalin
