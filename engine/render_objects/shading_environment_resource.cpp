#include "render_objects/shading_environment_resource.h"

#include "resource/stand_in_resource.h"

namespace korvalin {

void* load_shading_environment_resource(void*, const u64*, InputArchive&, Allocator& allocator,
                                        RenderResourceContext*, const EntryProperties*) {
    return load_stand_in_resource(allocator);
}

void unload_shading_environment_resource(void*, void* data, Allocator& allocator,
                                         RenderResourceContext*) {
    unload_stand_in_resource(data, allocator);
}

void shading_environment_resource_online(void*, void*, ResourceManager*) {}

} // namespace korvalin
