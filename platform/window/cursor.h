// Stands in for the Win32 cursor: the current cursor shape, colour cursors made from pixels, the
// display counter that hides and shows it, the clipping rectangle and the cursor position.
//
// Main thread only, like the windows, except create_color_cursor and color_cursor_image, which
// any thread may call (resources are loaded off the main thread): a colour cursor is a record
// under the layer's own lock, and SDL's cursor for it is made on the main thread the first time
// set_cursor shows it. The counter and the clipping are the layer's own state and are mirrored to
// SDL when SDL video runs. Nothing here fails visibly: without SDL the state is kept and reads
// back.
#pragma once

#include "platform/window/window_layer.h"

#include <vector>

namespace korvalin::window {

using CursorHandle = uint64_t;
constexpr CursorHandle no_cursor = 0;

CursorHandle load_arrow_cursor();

// Colour cursors larger than this on either side are refused.
constexpr uint32_t max_cursor_side = 1024;

// A colour cursor from width x height pixels of 4 bytes each, the 32-bit value 0xAARRGGBB stored
// little-endian, rows from the bottom row up (the order of a bottom-up bitmap); the hot spot
// counts from the top-left pixel. no_cursor for an empty image, a side above max_cursor_side or
// null pixels. The handle is new, never one handed out before.
CursorHandle create_color_cursor(uint32_t width, uint32_t height, uint32_t hot_spot_x,
                                 uint32_t hot_spot_y, const uint8_t* pixels);
// Forgets a colour cursor and frees SDL's; the window that showed it falls back to no cursor.
// Other handles are ignored. Main thread.
void destroy_cursor(CursorHandle cursor);

// What the layer keeps of a colour cursor: its size, its hot spot and its pixels as 0xAARRGGBB
// values, top row first.
struct CursorImage {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t hot_spot_x = 0;
    uint32_t hot_spot_y = 0;
    std::vector<uint32_t> pixels;

    uint32_t pixel(uint32_t x, uint32_t y) const { return pixels[size_t(y) * width + x]; }
};
// False for a handle that is no live colour cursor.
bool color_cursor_image(CursorHandle cursor, CursorImage& out);

// Makes the cursor the current one and shows it over the windows when it is the arrow or a
// colour cursor; for any other handle (no_cursor too) SDL keeps the cursor it shows.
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
