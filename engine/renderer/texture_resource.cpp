#include "renderer/texture_resource.h"

#include "foundation/text/id_hash.h"
#include "resource/resource_manager.h"
#include "resource/stand_in_resource.h"

namespace korvalin {

void* load_texture_resource(void*, const u64*, InputArchive&, Allocator& allocator,
                            RenderResourceContext*, const EntryProperties*) {
    return load_stand_in_resource(allocator);
}

void unload_texture_resource(void*, void* data, Allocator& allocator, RenderResourceContext*) {
    unload_stand_in_resource(data, allocator);
}

void* texture_by_name(u64 name, const ResourceManager& resources) {
    // Hashed on the first call and kept for later ones.
    static const u64 texture_type = IdHash64("texture").id;
    return resources.get(texture_type, name);
}

} // namespace korvalin
