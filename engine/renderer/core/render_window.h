// RenderWindow: what the renderer needs of a window it draws into. The windows are the
// application's, above the renderer, so the renderer declares this and the application's windows
// implement it; the renderer is handed them through RenderInterface::add_window.
//
// Main thread only, as the windows are. A window outlives its registration with the renderer
// (add_window until remove_window). Nothing here fails: a window whose layer window could not be
// made has the handle no_window, which the window layer ignores.
#pragma once

#include "foundation/types.h"
#include "platform/window/messages.h"

namespace korvalin {

class RenderWindow;

// Receives a window's client size whenever it changes outside a size/move loop, or at the loop's
// end, on the main thread. The renderer listens to the windows it has swap chains for.
class WindowResizeListener {
public:
    virtual void on_window_resized(RenderWindow& window, i32 width, i32 height) = 0;

protected:
    ~WindowResizeListener() = default;
};

class RenderWindow {
public:
    // The layer window a swap chain presents into.
    virtual window::WindowHandle handle() const = 0;
    // The main window is the one the display settings apply to.
    virtual bool is_main() const = 0;
    // A fullscreen window takes the mouse and the keyboard focus.
    virtual void take_focus() = 0;
    // Restyles a top-level window (borderless or with its frame) and centres a client area of
    // that size on the desktop.
    virtual void set_display(bool borderless, i32 width, i32 height) = 0;
    // Handles what is queued, as the renderer must while the main thread waits on it.
    virtual void pump_messages() = 0;
    virtual void set_resize_listener(WindowResizeListener* listener) = 0;

protected:
    ~RenderWindow() = default;
};

} // namespace korvalin
