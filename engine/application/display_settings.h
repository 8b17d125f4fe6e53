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
// Called by the Application on the main thread, in this order: open_main_window (only with
// rendering on), start_renderer, register_main_window once the render configuration is loaded,
// and display_choice whenever the scripts apply the user settings. Each returns what it made or
// decided; the Application keeps it. A device below the minimum the engine needs ends the process
// through the renderer's fatal error. A main window the window layer cannot create is logged and
// left without a handle.
#pragma once

#include "foundation/config/binary_config.h"
#include "foundation/types.h"

namespace korvalin {

class Allocator;
class ConfigValue;
class RenderInterface;
class ThreadPool;
class Window;
struct ApplicationOptions;
struct DisplayChoice;
struct RenderServices;

// settings is the settings' root and user the user settings, in every call below.

// The main window, made from allocator (which it also allocates from) and created.
Window* open_main_window(Allocator& allocator, const ApplicationOptions& options,
                         BinaryConfigValue settings, ConfigValue& user);
// The render tables and the render interface made from statics, the render thread made a helper
// of the pool, and the device started with the device settings.
RenderInterface* start_renderer(const RenderServices& services, Allocator& statics,
                                ThreadPool& pool, BinaryConfigValue settings, ConfigValue& user);
// The renderer aspect ratio; -1 leaves it to the output target.
f32 screen_aspect_ratio(BinaryConfigValue settings, ConfigValue& user);
// Hands the main window (null without rendering, which the renderer answers with 0) to the
// renderer, fullscreen when the settings say so; returns the id the renderer gives it.
u32 register_main_window(RenderInterface& renderer, Window* main, BinaryConfigValue settings,
                         ConfigValue& user);
// The main window's display from the settings and the user's choices: borderless, fullscreen,
// resolution and vsync. The renderer applies it as it is.
DisplayChoice display_choice(const Window* main, BinaryConfigValue settings, ConfigValue& user);

} // namespace korvalin
