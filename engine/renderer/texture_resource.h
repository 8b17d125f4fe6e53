// The resource type "texture": its callbacks, which the application registers with the resource
// manager at start-up.
//
// load runs on the resource loader thread, the other callbacks on the main thread (resource/
// resource_manager.h). A load that gets no memory gives null.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class Allocator;
struct EntryProperties;
class InputArchive;
class RenderResourceContext;
class ResourceManager;

// Stands in until the renderer is built: the load makes a stand-in block.
void* load_texture_resource(void* user, const u64* name, InputArchive& archive,
                            Allocator& allocator, RenderResourceContext* context,
                            const EntryProperties* properties);
void unload_texture_resource(void* user, void* data, Allocator& allocator,
                             RenderResourceContext* context);

// The loaded "texture" resource of that name; a missing one gives the type's default, as the
// manager's look-up does (with its message).
void* texture_by_name(u64 name, const ResourceManager& resources);

} // namespace korvalin
