// The resource type "mouse_cursor": its callbacks, which the application registers with the
// resource manager at start-up.
//
// load runs on the resource loader thread, the other callbacks on the main thread (resource/
// resource_manager.h). A load that gets no memory gives null.
#pragma once

#include "foundation/types.h"
#include "platform/window/cursor.h"

namespace korvalin {

class Allocator;
struct EntryProperties;
class InputArchive;
class RenderResourceContext;

// Stands in until input is built: the load makes a stand-in block.
void* load_mouse_cursor_resource(void* user, const u64* name, InputArchive& archive,
                                 Allocator& allocator, RenderResourceContext* context,
                                 const EntryProperties* properties);
void unload_mouse_cursor_resource(void* user, void* data, Allocator& allocator,
                                  RenderResourceContext* context);

// The cursor a loaded resource holds. Stands in until input is built: no cursor of its own, which
// a window shows as its default arrow.
window::CursorHandle mouse_cursor_handle(const void* resource);

} // namespace korvalin
