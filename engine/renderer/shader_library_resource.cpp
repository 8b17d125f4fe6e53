#include "renderer/shader_library_resource.h"

#include "resource/stand_in_resource.h"

namespace korvalin {

void* load_shader_library_group(void*, const u64*, InputArchive&, Allocator& allocator,
                                RenderResourceContext*, const EntryProperties*) {
    return load_stand_in_resource(allocator);
}

void unload_shader_library_group(void*, void* data, Allocator& allocator, RenderResourceContext*) {
    unload_stand_in_resource(data, allocator);
}

void* load_shader_library(void*, const u64*, InputArchive&, Allocator& allocator,
                          RenderResourceContext*, const EntryProperties*) {
    return load_stand_in_resource(allocator);
}

void unload_shader_library(void*, void* data, Allocator& allocator, RenderResourceContext*) {
    unload_stand_in_resource(data, allocator);
}

void* load_shader_resource(void*, const u64*, InputArchive&, Allocator& allocator,
                           RenderResourceContext*, const EntryProperties*) {
    return load_stand_in_resource(allocator);
}

void unload_shader_resource(void*, void* data, Allocator& allocator, RenderResourceContext*) {
    unload_stand_in_resource(data, allocator);
}

} // namespace korvalin
