#include "input/mouse_cursor.h"

#include "resource/stand_in_resource.h"

namespace korvalin {

void* load_mouse_cursor_resource(void*, const u64*, InputArchive&, Allocator& allocator,
                                 RenderResourceContext*, const EntryProperties*) {
    return load_stand_in_resource(allocator);
}

void unload_mouse_cursor_resource(void*, void* data, Allocator& allocator, RenderResourceContext*) {
    unload_stand_in_resource(data, allocator);
}

window::CursorHandle mouse_cursor_handle(const void*) {
    return window::no_cursor;
}

} // namespace korvalin
