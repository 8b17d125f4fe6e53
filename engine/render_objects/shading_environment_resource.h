// The resource type "shading_environment": its callbacks, which the application registers with
// the resource manager at start-up; online resolves the environment's texture references.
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

// Stands in until the render objects are built: the load makes a stand-in block.
void* load_shading_environment_resource(void* user, const u64* name, InputArchive& archive,
                                        Allocator& allocator, RenderResourceContext* context,
                                        const EntryProperties* properties);
void unload_shading_environment_resource(void* user, void* data, Allocator& allocator,
                                         RenderResourceContext* context);
void shading_environment_resource_online(void* user, void* data, ResourceManager* resources);

} // namespace korvalin
