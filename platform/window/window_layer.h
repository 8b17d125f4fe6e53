// Stands in for Win32 windows and their messages: window classes, the window tree with its
// user-data slot, the message queue and pump, focus and activation, window geometry and system
// metrics, raw mouse registration, fullscreen state.
//
// Every window of the layer is a record of its own; a top-level window also gets an SDL window
// when SDL video can start (tests run SDL's dummy driver), a child window lives inside its
// parent's SDL window. SDL events are turned into messages whenever the queue is read; a test posts
// messages straight into the same queue. When SDL video cannot start on a display (none, or the
// driver named fails), the layer says so on standard error and starts SDL's dummy driver instead
// (SDL_VIDEODRIVER is set to "dummy" for the rest of the process): the program runs headless.
// When even that cannot start, windows are records only and everything else works the same.
//
// Threads: the thread that creates windows (the main thread) is the only caller of this layer.
// Failure: a call with a handle that is not a window does nothing and returns false, 0 or an
// empty value; create_window returns no_window when it cannot create.
#pragma once

#include "platform/window/messages.h"

#include <string>

namespace korvalin::window {

struct Rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};

struct Point {
    int32_t x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

// A window procedure; dispatch, send and the default handling all reach the window through it.
using WindowProcedure = int64_t (*)(WindowHandle window, uint32_t message, uint64_t first,
                                    int64_t second);

// Class style: a second button press soon after the first, at the same place, arrives as a
// double-click message.
constexpr uint32_t class_double_clicks = 0x0008;

struct WindowClass {
    const char* name = nullptr;
    WindowProcedure procedure = nullptr;
    uint32_t style = 0;
    uint64_t cursor = 0; // CursorHandle shown over the client area by the default handling
};

// False when the name is taken or the description is incomplete.
bool register_class(const WindowClass& description);

// Creates a hidden window of a registered class. For a top-level window the rectangle is the
// frame in screen pixels; for a child (style::child) it is the client area in the parent's
// client pixels, and parent must be a window of this layer (a foreign parent is not supported).
// No messages are sent during creation.
WindowHandle create_window(const char* class_name, const char* title, uint32_t window_style,
                           int32_t x, int32_t y, int32_t width, int32_t height,
                           WindowHandle parent);
// Destroys the window and its children; the focus and foreground leave them.
bool destroy_window(WindowHandle window);
bool is_window(WindowHandle window);
WindowHandle parent_of(WindowHandle window);

void set_user_data(WindowHandle window, void* data);
void* user_data(WindowHandle window);

bool set_title(WindowHandle window, const char* title_utf8);
std::string title(WindowHandle window);

enum class ShowCommand { show, minimize };
bool show_window(WindowHandle window, ShowCommand command);
bool is_visible(WindowHandle window);
bool is_minimized(WindowHandle window);
// Sends msg::paint when the window is visible.
void update_window(WindowHandle window);

// Keyboard focus and the foreground (active top-level) window. set_focus brings the window's
// top-level window to the foreground first (msg::activate to the old and new one), then sends
// msg::kill_focus and msg::set_focus; it returns the window that had the focus.
WindowHandle set_focus(WindowHandle window);
WindowHandle focus_window();
WindowHandle foreground_window();
bool set_foreground_window(WindowHandle window);

// Geometry. client_rect is {0, 0, width, height}; window_rect is the frame in screen pixels.
Rect client_rect(WindowHandle window);
Rect window_rect(WindowHandle window);
Point client_to_screen(WindowHandle window, Point point);
uint32_t window_style(WindowHandle window);
// Changes the style; the client area keeps its place and the frame follows the new style.
bool set_window_style(WindowHandle window, uint32_t window_style);
// Grows a client rectangle to the frame rectangle of the given style.
Rect adjust_window_rect(Rect client, uint32_t window_style);

namespace swp {
constexpr uint32_t no_size = 0x0001;
constexpr uint32_t no_move = 0x0002;
constexpr uint32_t no_z_order = 0x0004;
constexpr uint32_t show_window = 0x0040;
constexpr uint32_t async_window_pos = 0x4000;
} // namespace swp

// Places the frame (a child: its client area in its parent's client pixels). msg::move and
// msg::size are sent when the client area moved or changed size.
bool set_window_pos(WindowHandle window, int32_t x, int32_t y, int32_t width, int32_t height,
                    uint32_t flags);

// On Linux the desktop draws the frame, so whether the user may drag it to resize is told to
// the layer rather than answered by msg::nc_hit_test.
void allow_frame_resize(WindowHandle window, bool allow);

// swap_buttons: non-zero when the user swapped the primary and secondary mouse buttons; Linux
// desktops swap them below SDL, which exposes no such setting, so it reads 0.
enum class SystemMetric {
    screen_width,
    screen_height,
    caption_height,
    size_frame,
    padded_border,
    swap_buttons
};
int32_t system_metric(SystemMetric metric);

// Messages. post_message appends to the queue (false when the window is gone);
// send_message calls the window's procedure at once and returns its result.
bool post_message(WindowHandle window, uint32_t id, uint64_t first, int64_t second);
int64_t send_message(WindowHandle window, uint32_t id, uint64_t first, int64_t second);
// Reads pending SDL events into the queue, then takes the first message for the filter (a
// window, or no_window for every window). remove = false leaves the message queued.
bool peek_message(Message& out, WindowHandle filter, bool remove);
int64_t dispatch_message(const Message& message);
// The handling a window procedure falls back to: closing destroys, Alt+F4 closes, activation
// takes the keyboard focus, the class cursor over the client area, hit tests against the frame.
int64_t default_window_procedure(WindowHandle window, uint32_t id, uint64_t first, int64_t second);

// Raw mouse motion (msg::input) for this window, wherever the focus is.
bool register_raw_mouse(WindowHandle window, bool enable);

// Fullscreen: the window covers the output's desktop rectangle until it leaves fullscreen and
// gets its windowed rectangle back. False when the window is not top-level or the output does
// not exist.
bool set_fullscreen(WindowHandle window, bool fullscreen, uint32_t adapter, uint32_t output);
bool is_fullscreen(WindowHandle window);

// Input context of the input method: disabling completes a running composition first.
void set_input_context_enabled(WindowHandle window, bool enabled);
bool input_context_enabled(WindowHandle window);

// True when SDL video runs (under tests: the dummy driver); false when windows are records only.
bool native_windows();

// What a graphics layer reads of a top-level window, from any thread: SDL's window when it can
// be drawn into with Vulkan (null under the dummy driver, or when SDL refused Vulkan), the client
// size, and whether the window is hidden or minimised. Kept current by the layer's thread as the
// window changes.
struct SurfaceState {
    void* sdl_window = nullptr; // an SDL_Window*
    int32_t width = 0;
    int32_t height = 0;
    bool hidden = false;
};
// False when the handle is not a top-level window of the layer.
bool surface_state(WindowHandle window, SurfaceState& out);
// Destroys every window and stops SDL video. The layer can be used again afterwards.
void shutdown();

} // namespace korvalin::window
