// PhysicsProperties: the loaded "physics_properties" resource, the project's materials, shape
// and actor templates and collision filters; one of them is the process-wide set that every
// physics world reads.
//
// The resource belongs to the resource manager; the global pointer is set by the application at
// start-up and cleared (null) before the physics object goes, on the main thread. The load
// callback runs on the resource loader thread, unload on the main thread; a load that gets no
// memory gives null.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class Allocator;
class InputArchive;
class RenderResourceContext;
struct EntryProperties;

class PhysicsProperties;

// May be null.
void set_global_physics_properties(PhysicsProperties* properties);
PhysicsProperties* global_physics_properties();

// Stands in until physics is built: the load makes a stand-in block.
void* load_physics_properties_resource(void* user, const u64* name, InputArchive& archive,
                                       Allocator& allocator, RenderResourceContext* context,
                                       const EntryProperties* properties);
void unload_physics_properties_resource(void* user, void* data, Allocator& allocator,
                                        RenderResourceContext* context);

} // namespace korvalin
