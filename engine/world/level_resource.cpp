#include "world/level_resource.h"

#include "resource/stand_in_resource.h"

namespace korvalin {

void* load_level_resource(void*, const u64*, InputArchive&, Allocator& allocator,
                          RenderResourceContext*, const EntryProperties*) {
    return load_stand_in_resource(allocator);
}

void unload_level_resource(void*, void* data, Allocator& allocator, RenderResourceContext*) {
    unload_stand_in_resource(data, allocator);
}

void bring_in_level_resource(void*, void*) {}

void bring_out_level_resource(void*, void*) {}

} // namespace korvalin
