// StateMachineResource: the loaded "state_machine" resource; its two callbacks are the type's,
// which the application registers with the resource manager at start-up.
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

// Stands in until animation is built: only the callbacks, and the load makes a stand-in block.
class StateMachineResource {
public:
    static void* load(void* user, const u64* name, InputArchive& archive, Allocator& allocator,
                      RenderResourceContext* context, const EntryProperties* properties);
    static void unload(void* user, void* data, Allocator& allocator,
                       RenderResourceContext* context);
};

} // namespace korvalin
