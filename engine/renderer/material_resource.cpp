#include "renderer/material_resource.h"

#include "resource/stand_in_resource.h"

namespace korvalin {

void* load_material_resource(void*, const u64*, InputArchive&, Allocator& allocator,
                             RenderResourceContext*, const EntryProperties*) {
    return load_stand_in_resource(allocator);
}

void unload_material_resource(void*, void* data, Allocator& allocator, RenderResourceContext*) {
    unload_stand_in_resource(data, allocator);
}

void material_resource_online(void*, void*, ResourceManager*) {}

} // namespace korvalin
