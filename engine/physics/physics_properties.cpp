#include "physics/physics_properties.h"

#include "foundation/seam_trace.h"
#include "resource/stand_in_resource.h"

namespace korvalin {

namespace {

PhysicsProperties* global_properties = nullptr;

} // namespace

void set_global_physics_properties(PhysicsProperties* properties) {
    seam_trace("set_global_physics_properties");
    global_properties = properties;
}

PhysicsProperties* global_physics_properties() {
    return global_properties;
}

void* load_physics_properties_resource(void*, const u64*, InputArchive&, Allocator& allocator,
                                       RenderResourceContext*, const EntryProperties*) {
    return load_stand_in_resource(allocator);
}

void unload_physics_properties_resource(void*, void* data, Allocator& allocator,
                                        RenderResourceContext*) {
    unload_stand_in_resource(data, allocator);
}

} // namespace korvalin
