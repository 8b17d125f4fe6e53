#include "platform/window/cursor.h"

#include "platform/window/layer_state.h"

#include <SDL.h>

namespace korvalin::window {

using namespace detail;

namespace {

constexpr CursorHandle arrow_cursor = 1;

} // namespace

CursorHandle load_arrow_cursor() {
    return arrow_cursor;
}

void set_cursor(CursorHandle cursor) {
    state().cursor = cursor;
    if (!video())
        return;
    LayerState& layer = state();
    if (cursor == arrow_cursor) {
        if (!layer.arrow)
            layer.arrow = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
        if (layer.arrow)
            SDL_SetCursor(layer.arrow);
    }
}

CursorHandle current_cursor() {
    return state().cursor;
}

void set_class_cursor(WindowHandle window, CursorHandle cursor) {
    if (const WindowRecord* record = find(window))
        state().classes[record->class_index].cursor = cursor;
}

CursorHandle class_cursor(WindowHandle window) {
    const WindowRecord* record = find(window);
    return record ? state().classes[record->class_index].cursor : no_cursor;
}

int32_t show_cursor(bool show) {
    LayerState& layer = state();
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

// SDL confines the mouse per window: the rectangle goes to the window it lies in (relative to
// that window's client area), and every other window is freed.
void apply_native_clip() {
    LayerState& layer = state();
    for (auto& [handle, record] : layer.windows) {
        if (!record.native)
            continue;
        Rect client = screen_client(record);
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
