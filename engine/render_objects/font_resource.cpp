#include "render_objects/font_resource.h"

#include "resource/stand_in_resource.h"

namespace korvalin {

void* load_font_resource(void*, const u64*, InputArchive&, Allocator& allocator,
                         RenderResourceContext*, const EntryProperties*) {
    return load_stand_in_resource(allocator);
}

void unload_font_resource(void*, void* data, Allocator& allocator, RenderResourceContext*) {
    unload_stand_in_resource(data, allocator);
}

} // namespace korvalin
