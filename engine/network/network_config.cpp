#include "network/network_config.h"

#include "resource/stand_in_resource.h"

namespace korvalin {

void* load_network_config(void*, const u64*, InputArchive&, Allocator& allocator,
                          RenderResourceContext*, const EntryProperties*) {
    return load_stand_in_resource(allocator);
}

void unload_network_config(void*, void* data, Allocator& allocator, RenderResourceContext*) {
    unload_stand_in_resource(data, allocator);
}

} // namespace korvalin
