// The resource types "shader_library_group", "shader_library" and "shader": their callbacks,
// which the application registers with the resource manager at start-up. A shader's user pointer
// is where the application keeps its render interface.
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

// Stands in until the renderer is built: the loads make stand-in blocks.
void* load_shader_library_group(void* user, const u64* name, InputArchive& archive,
                                Allocator& allocator, RenderResourceContext* context,
                                const EntryProperties* properties);
void unload_shader_library_group(void* user, void* data, Allocator& allocator,
                                 RenderResourceContext* context);
void* load_shader_library(void* user, const u64* name, InputArchive& archive, Allocator& allocator,
                          RenderResourceContext* context, const EntryProperties* properties);
void unload_shader_library(void* user, void* data, Allocator& allocator,
                           RenderResourceContext* context);
void* load_shader_resource(void* user, const u64* name, InputArchive& archive, Allocator& allocator,
                           RenderResourceContext* context, const EntryProperties* properties);
void unload_shader_resource(void* user, void* data, Allocator& allocator,
                            RenderResourceContext* context);

} // namespace korvalin
