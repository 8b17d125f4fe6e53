// The resource type "material": its callbacks, which the application registers with the resource
// manager at start-up; online makes the default material instances once the package is online.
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
void* load_material_resource(void* user, const u64* name, InputArchive& archive,
                             Allocator& allocator, RenderResourceContext* context,
                             const EntryProperties* properties);
void unload_material_resource(void* user, void* data, Allocator& allocator,
                              RenderResourceContext* context);
void material_resource_online(void* user, void* data, ResourceManager* resources);

} // namespace korvalin
