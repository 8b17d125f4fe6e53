// Stands in for the Win32 cursor: the current cursor shape, the display counter that hides and
// shows it, the clipping rectangle and the cursor position.
//
// Main thread only, like the windows. The counter and the clipping are the layer's own state and
// are mirrored to SDL when SDL video runs. Nothing here fails visibly: without SDL the state is
// kept and reads back.
#pragma once

#include "platform/window/window_layer.h"

namespace korvalin::window {

using CursorHandle = uint64_t;
constexpr CursorHandle no_cursor = 0;

CursorHandle load_arrow_cursor();
void set_cursor(CursorHandle cursor);
CursorHandle current_cursor();
void set_class_cursor(WindowHandle window, CursorHandle cursor);
CursorHandle class_cursor(WindowHandle window);

// Adds 1 (show) or -1 (hide) to the display counter and returns the new value; the cursor is
// shown while the counter is at least 0. The counter starts at 0.
int32_t show_cursor(bool show);
// Whether the cursor is shown now (the counter is at least 0), without changing the counter.
bool cursor_showing();

// Confines the cursor to a rectangle in screen pixels; null releases it.
void clip_cursor(const Rect* rect);
// The current clipping rectangle; false when the cursor is free.
bool cursor_clip(Rect& out);

// Screen pixels. The position follows mouse motion and set_cursor_position.
void set_cursor_position(int32_t x, int32_t y);
Point cursor_position();

} // namespace korvalin::window
