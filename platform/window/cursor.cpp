/*
 * Keeps the current cursor, display counter, clip rectangle and position in the layer state and
 * passes them to SDL when video runs. Colour cursors take a longer path: create_color_cursor
 * stores pixels under a handle, and set_cursor later builds the SDL cursor from them. Their table
 * is reached under its own lock, the rest through state() without one. free_native_cursors drops
 * only the SDL objects, so a later set_cursor can rebuild them.
 */
#include "platform/window/cursor.h"

#include "platform/window/layer_state.h"

#include <SDL.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace korvalin::window {

using namespace detail;

namespace {

constexpr CursorHandle arrow_cursor = 1;

struct ColorCursor {
    CursorImage image;
    SDL_Cursor* native = nullptr; // made on the main thread when first shown
};

// Colour cursors are made on the resource loader's thread, so they live apart from the rest of
// the layer's state, under a lock of their own.
struct ColorCursors {
    std::mutex lock;
    std::map<CursorHandle, ColorCursor> cursors;
    // Handles count up from 2, since 0 is no_cursor and 1 is the arrow. Erasing a cursor does not
    // give its number back, so a stale handle finds nothing.
    CursorHandle next = arrow_cursor + 1;
};

ColorCursors& color_cursors() {
    static ColorCursors cursors;
    return cursors;
}

// SDL wants the hot spot inside the image; a cursor whose hot spot lies outside still shows,
// with the hot spot at the nearest pixel.
SDL_Cursor* make_native(const CursorImage& image) {
    // The surface borrows image.pixels instead of copying them, so the vector must stay unchanged
    // until the surface is freed. ARGB8888 is a packed format and matches the 0xAARRGGBB values on
    // either byte order.
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<uint32_t*>(image.pixels.data()), int(image.width), int(image.height), 32,
        int(image.width * 4), SDL_PIXELFORMAT_ARGB8888);
    if (!surface)
        return nullptr;
    // Both sides are at least 1 because create_color_cursor refuses empty images, so the
    // subtraction cannot wrap. With width 32, a hot spot x of 40 becomes 31.
    SDL_Cursor* cursor =
        SDL_CreateColorCursor(surface, int(std::min(image.hot_spot_x, image.width - 1)),
                              int(std::min(image.hot_spot_y, image.height - 1)));
    SDL_FreeSurface(surface);
    return cursor;
}

} // namespace

CursorHandle load_arrow_cursor() {
    return arrow_cursor;
}

CursorHandle create_color_cursor(uint32_t width, uint32_t height, uint32_t hot_spot_x,
                                 uint32_t hot_spot_y, const uint8_t* pixels) {
    if (!pixels || width == 0 || height == 0 || width > max_cursor_side ||
        height > max_cursor_side)
        return no_cursor;
    CursorImage image{width, height, hot_spot_x, hot_spot_y, {}};
    image.pixels.resize(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y) {
        // Flips the rows: with width 3 and height 2, y = 0 reads from byte 12, the last stored
        // row, and y = 1 from byte 0.
        const uint8_t* row = pixels + size_t(height - 1 - y) * width * 4;
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = row + size_t(x) * 4;
            image.pixels[size_t(y) * width + x] = uint32_t(p[0]) | uint32_t(p[1]) << 8 |
                                                  uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        }
    }
    ColorCursors& all = color_cursors();
    std::lock_guard hold(all.lock);
    CursorHandle handle = all.next++;
    all.cursors[handle].image = std::move(image);
    return handle;
}

void destroy_cursor(CursorHandle cursor) {
    ColorCursors& all = color_cursors();
    {
        std::lock_guard hold(all.lock);
        auto found = all.cursors.find(cursor);
        // The arrow is never in the table, so a call with its handle ends here and leaves it
        // current.
        if (found == all.cursors.end())
            return;
        if (found->second.native)
            SDL_FreeCursor(found->second.native);
        all.cursors.erase(found);
    }
    if (state().cursor == cursor)
        state().cursor = no_cursor;
}

bool color_cursor_image(CursorHandle cursor, CursorImage& out) {
    ColorCursors& all = color_cursors();
    std::lock_guard hold(all.lock);
    auto found = all.cursors.find(cursor);
    if (found == all.cursors.end())
        return false;
    out = found->second.image;
    return true;
}

void set_cursor(CursorHandle cursor) {
    // Recorded before any SDL work, so current_cursor gives the same answer without video or when
    // SDL cannot make the cursor.
    state().cursor = cursor;
    if (!video())
        return;
    LayerState& layer = state();
    if (cursor == arrow_cursor) {
        if (!layer.arrow)
            layer.arrow = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
        if (layer.arrow)
            SDL_SetCursor(layer.arrow);
        return;
    }
    ColorCursors& all = color_cursors();
    std::lock_guard hold(all.lock);
    auto found = all.cursors.find(cursor);
    if (found == all.cursors.end())
        return;
    ColorCursor& color = found->second;
    // A failed creation leaves native null, so the next set_cursor with this handle tries again.
    if (!color.native)
        color.native = make_native(color.image);
    if (color.native)
        SDL_SetCursor(color.native);
}

CursorHandle current_cursor() {
    return state().cursor;
}

void set_class_cursor(WindowHandle window, CursorHandle cursor) {
    // The cursor is kept per class, so the change shows through every window with the same
    // class_index.
    if (const WindowRecord* record = find(window))
        state().classes[record->class_index].cursor = cursor;
}

CursorHandle class_cursor(WindowHandle window) {
    const WindowRecord* record = find(window);
    return record ? state().classes[record->class_index].cursor : no_cursor;
}

int32_t show_cursor(bool show) {
    LayerState& layer = state();
    // Calls nest: from 0, two hides give -2, one show gives -1 with the cursor still hidden, and a
    // second show reaches 0.
    layer.cursor_counter += show ? 1 : -1;
    if (video())
        SDL_ShowCursor(layer.cursor_counter >= 0 ? SDL_ENABLE : SDL_DISABLE);
    return layer.cursor_counter;
}

bool cursor_showing() {
    return state().cursor_counter >= 0;
}

void clip_cursor(const Rect* rect) {
    LayerState& layer = state();
    layer.clipped = rect != nullptr;
    if (rect)
        layer.clip = *rect;
    apply_native_clip();
}

bool cursor_clip(Rect& out) {
    const LayerState& layer = state();
    if (layer.clipped)
        out = layer.clip;
    return layer.clipped;
}

namespace detail {

void free_native_cursors() {
    ColorCursors& all = color_cursors();
    std::lock_guard hold(all.lock);
    for (auto& [handle, color] : all.cursors) {
        if (color.native)
            SDL_FreeCursor(color.native);
        // Cleared so that destroy_cursor does not free it again and set_cursor knows to rebuild
        // it.
        color.native = nullptr;
    }
}

// SDL confines the mouse per window: the rectangle goes to the window it lies in (relative to
// that window's client area), and every other window is freed.
void apply_native_clip() {
    LayerState& layer = state();
    for (auto& [handle, record] : layer.windows) {
        if (!record.native)
            continue;
        Rect client = screen_client(record);
        // Only the rectangle's top-left corner picks the window, with the client area's right and
        // bottom edges exclusive. A clip at left 100 over a client area starting at 80 gets x =
        // 20.
        bool inside = layer.clipped && layer.clip.left >= client.left &&
                      layer.clip.top >= client.top && layer.clip.left < client.right &&
                      layer.clip.top < client.bottom;
        if (inside) {
            SDL_Rect area = {layer.clip.left - client.left, layer.clip.top - client.top,
                             layer.clip.width(), layer.clip.height()};
            SDL_SetWindowMouseRect(record.native, &area);
        } else if (SDL_GetWindowMouseRect(record.native)) {
            SDL_SetWindowMouseRect(record.native, nullptr);
        }
    }
}

} // namespace detail

void set_cursor_position(int32_t x, int32_t y) {
    LayerState& layer = state();
    layer.cursor_position = {x, y};
    if (video() && !layer.dummy_video)
        SDL_WarpMouseGlobal(x, y);
}

Point cursor_position() {
    return state().cursor_position;
}

} // namespace korvalin::window
