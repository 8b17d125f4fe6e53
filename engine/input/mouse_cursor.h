// The resource type "mouse_cursor": a colour cursor image with a hot spot, made into a cursor of
// the window layer as it loads, and its callbacks, which the application registers with the
// resource manager at start-up.
//
// Compiled data: u32 width, u32 height, u32 hot spot x (from the left), u32 hot spot y (from the
// top), u32 pixel byte count n, then n bytes: width x height pixels, each the 32-bit value
// 0xAARRGGBB stored little-endian, rows from the bottom row up. The five words follow the
// archive's byte order; the pixel bytes are bytes.
//
// load runs on the resource loader thread, unload on the main thread (resource/
// resource_manager.h); the record is touched by nothing else meanwhile. The record and its
// pixels live on the allocator the resource manager passes. Failure: data that ends before a
// count says it would ("Resource damaged: NAME.mouse_cursor ...", logged) or no memory loads as
// no resource (null). A zero size, a pixel count other than width x height x 4, or an image the
// window layer refuses loads a record without a cursor (no_cursor, which a window shows as its
// default arrow), logged.
#pragma once

#include "foundation/containers/array.h"
#include "platform/window/cursor.h"

namespace korvalin {

struct EntryProperties;
class InputArchive;
class RenderResourceContext;

struct MouseCursor {
    explicit MouseCursor(Allocator& allocator) : pixels(allocator) {}

    u32 width = 0;
    u32 height = 0;
    u32 hot_spot_x = 0;
    u32 hot_spot_y = 0;
    Array<u8> pixels; // as stored: bottom row first
    window::CursorHandle cursor = window::no_cursor;
};

void* load_mouse_cursor_resource(void* user, const u64* name, InputArchive& archive,
                                 Allocator& allocator, RenderResourceContext* context,
                                 const EntryProperties* properties);
void unload_mouse_cursor_resource(void* user, void* data, Allocator& allocator,
                                  RenderResourceContext* context);

// The cursor a loaded resource holds.
window::CursorHandle mouse_cursor_handle(const void* resource);

} // namespace korvalin
