#include "render_objects/baked_lighting.h"

#include "foundation/seam_trace.h"
#include "resource/stand_in_resource.h"

namespace korvalin {

void* load_baked_lighting_resource(void*, const u64*, InputArchive&, Allocator& allocator,
                                   RenderResourceContext*, const EntryProperties*) {
    return load_stand_in_resource(allocator);
}

void unload_baked_lighting_resource(void*, void* data, Allocator& allocator,
                                    RenderResourceContext*) {
    unload_stand_in_resource(data, allocator);
}

} // namespace korvalin

namespace korvalin {

BakedLighting::BakedLighting(RenderInterface*) {
    seam_trace("BakedLighting::BakedLighting");
}

BakedLighting::~BakedLighting() {
    seam_trace("BakedLighting::~BakedLighting");
}

void BakedLighting::remove_unit(u64) {
    seam_trace("BakedLighting::remove_unit");
}

} // namespace korvalin
