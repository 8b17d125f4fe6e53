// Window: one window of the program (the main window, further top-level windows, child windows
// of scripts). Its window procedure turns the window layer's messages into engine events
// (characters, keys, mouse buttons, raw motion, wheel, cursor position, activation, focus, pen)
// and hands them to its listener lists; the application connects those to the input manager.
// Each frame the pump decides whether the window is active and applies the cursor clipping and
// visibility that the scripts asked for. The renderer reaches it as a RenderWindow and is its
// resize listener. The window owns the IME text store.
//
// Created from the allocator it is given, by the application, and destroyed by it; the window
// keeps itself in the layer window's user-data slot. Main thread only. Failure: when the layer
// cannot create the window the handle stays no_window and every operation does nothing; without
// memory for the text store the IME reports empty state.
#pragma once

#include "application/win32/ime_text_store.h"
#include "application/win32/listener_list.h"
#include "foundation/math/vector3.h"
#include "platform/window/cursor.h"
#include "platform/window/window_layer.h"
#include "renderer/core/render_window.h"

namespace korvalin {

// Button numbers of the button lists: 0 left, 1 right, 2 middle, 3 and 4 the extra buttons;
// a double click adds 5 to 9 for the same buttons.
constexpr u32 double_click_button_offset = 5;

struct WindowListeners {
    explicit WindowListeners(Allocator& allocator)
        : character(allocator), key_down(allocator), key_up(allocator), button_down(allocator),
          button_up(allocator), raw_motion(allocator), wheel(allocator), cursor_position(allocator),
          activation(allocator), pen_pressure(allocator), pen_proximity(allocator),
          focus(allocator) {}

    ListenerList<u32> character; // UTF-16 unit
    // virtual key, repeat count, scan code, extended, previous state down
    ListenerList<u32, u16, u8, bool, bool> key_down;
    ListenerList<u32, u8, bool> key_up; // virtual key, scan code, extended
    // The mouse lists are called only while the window is active.
    ListenerList<u32> button_down;
    ListenerList<u32> button_up;
    ListenerList<const Vector3*> raw_motion; // {dx, dy, 0}
    ListenerList<const Vector3*> wheel;      // {horizontal, vertical, 0} in notches
    ListenerList<i32, i32> cursor_position;  // client pixels, y counted from the bottom row
    ListenerList<bool> activation;
    // No pen tablet library exists on Linux: the pen lists are never called.
    ListenerList<f32> pen_pressure;
    ListenerList<bool> pen_proximity;
    ListenerList<> focus;
};

class Window final : public RenderWindow {
public:
    static constexpr const char* main_class = "main_window";
    static constexpr const char* child_class = "child_window";

    // Creates no layer window yet. A main window turns the accessibility shortcut keys off
    // while it exists and receives raw mouse motion.
    Window(Allocator& allocator, bool main, bool visible, bool own_messages_only);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // A top-level window with that client area; -1 centres it on the desktop on that axis;
    // style 0 is the overlapped window with its frame. Then show.
    void create(const char* title, i32 x, i32 y, i32 width, i32 height, u32 style);
    // A child window that fills the parent's client area and follows its size. Then show.
    void create_child(window::WindowHandle parent);
    void show();

    // Once per frame: activity, cursor clipping and visibility, then every queued message.
    void pump_messages() override;
    // Centres a client area of that size in area (null: the desktop) and reads the result back.
    void set_size_centered(i32 width, i32 height, const window::Rect* area, bool borderless);

    void set_title(const char* title);
    void set_focus();
    bool has_focus() const;
    void minimize();
    void set_mouse_focus(bool enabled) { mouse_focus_ = enabled; }
    bool mouse_focus() const { return mouse_focus_; }
    // The script's wishes while the window is active; applied at the next pump.
    void set_show_cursor(bool show) { show_cursor_ = show; }
    bool show_cursor() const { return show_cursor_; }
    void set_clip_cursor(bool clip);
    bool clip_cursor() const { return clip_cursor_; }
    void set_cursor(window::CursorHandle cursor);
    // Client pixels with y counted from the bottom edge, each kept within 0 and the window's
    // width or height (NaN counts as 0).
    void set_cursor_position(const Vector3& position);
    bool is_resizable() const { return resizable_; }
    // Only the main window changes.
    void set_resizable(bool resizable);
    bool is_closing() const { return closing_; }
    void request_close() { closing_ = true; }
    void set_resize_listener(WindowResizeListener* listener) override {
        resize_listener_ = listener;
    }
    // Mouse focus on, then the keyboard focus.
    void take_focus() override;
    // Only a top-level window changes: a child keeps its style and its parent's size.
    void set_display(bool borderless, i32 width, i32 height) override;

    void set_ime_enabled(bool enabled);
    const ImeCandidates& ime_candidates() const;
    window::TextView ime_string(u32 kind) const;
    bool has_ime_result() const;
    bool pop_ime_result(window::TextView& out);
    bool is_ime_composing() const;

    WindowListeners& listeners() { return listeners_; }
    window::WindowHandle handle() const override { return handle_; }
    window::WindowHandle parent() const { return parent_; }
    bool is_main() const override { return main_; }
    bool is_active() const { return active_; }
    bool cursor_visible() const { return cursor_visible_; }
    i32 width() const { return width_; }
    i32 height() const { return height_; }
    i32 x() const { return x_; }
    i32 y() const { return y_; }

    // The procedure of both window classes.
    static i64 window_proc(window::WindowHandle handle, u32 message, u64 first, i64 second);

private:
    i64 handle_message(u32 message, u64 first, i64 second);
    bool altgr_control(u32 message, u64 first) const;
    void key_down(u32 message, u64 first, i64 second);
    void key_up(u32 message, u64 first, i64 second);
    void button(u32 number, bool down);
    void double_click(u32 number);
    void resized(i32 width, i32 height);

    Allocator& allocator_;
    bool main_;
    bool own_messages_only_;
    i32 width_ = 0;
    i32 height_ = 0;
    i32 x_ = 0;
    i32 y_ = 0;
    bool closing_ = false;
    window::WindowHandle parent_ = window::no_window;
    window::WindowHandle handle_ = window::no_window;
    bool mouse_focus_ = true;
    bool cursor_visible_ = true;
    bool active_ = true;
    bool in_size_move_ = false;
    i32 pending_width_ = 0;
    i32 pending_height_ = 0;
    window::CursorHandle custom_cursor_ = window::no_cursor;
    window::CursorHandle default_cursor_;
    bool show_cursor_ = false;
    bool clip_cursor_ = false;
    bool resizable_ = true;
    bool visible_;
    WindowResizeListener* resize_listener_ = nullptr;
    WindowListeners listeners_;
    ImeTextStore* text_store_ = nullptr;
};

enum class CloseResult { not_listed, closing, destroyed };

// Closes a window of the application's list on request (a script's close). The main window is
// only asked to close: the frame loop keeps using it until it reads the flag, and nothing may be
// left pointing at a destroyed main window. Any other listed window is destroyed, given back to
// allocator and taken out of the list; a window that is not listed (closed before, or never
// opened here) is not touched. The caller disconnects the window from the renderer and input
// first.
CloseResult close_window(Array<Window*>& windows, Window* target, Allocator& allocator);

// The fatal-error presenter of the window layer: a message box where a display can show one
// (the text is on standard error already). Installed with set_fatal_error_presenter at start-up.
void present_fatal_error(const char* caption, const char* text);

} // namespace korvalin
