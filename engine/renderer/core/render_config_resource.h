// The resource type "render_config": the project's render configuration, a compiled
// configuration blob, checked once when it is loaded so that the renderer may read it through
// views without further checks.
//
// load runs on the resource loader thread, unload on the main thread (resource/resource_manager.h).
// The data belongs to the resource manager; the render interface reads it while it is loaded.
// Failure: a blob that is damaged, or that is not an object at its root, loads as an empty
// configuration and is logged; a load that gets no memory gives null.
#pragma once

#include "foundation/config/binary_config.h"

namespace korvalin {

struct EntryProperties;
class InputArchive;
class RenderResourceContext;

void* load_render_config_resource(void* user, const u64* name, InputArchive& archive,
                                  Allocator& allocator, RenderResourceContext* context,
                                  const EntryProperties* properties);
void unload_render_config_resource(void* user, void* data, Allocator& allocator,
                                   RenderResourceContext* context);

// The root object of loaded render configuration data; nil (an empty configuration) for null,
// the missing mark and a configuration that did not pass its check.
BinaryConfigValue render_config_root(const void* data);

} // namespace korvalin
