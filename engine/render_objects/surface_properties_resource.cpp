/*
 * Turns an archived table of decal types into a SurfacePropertiesResource. The load returns a
 * completely read resource or destroys what it began and returns null, so unload only meets
 * complete ones.
 */
#include "render_objects/surface_properties_resource.h"

#include "foundation/log.h"
#include "foundation/io/input_archive.h"
#include "foundation/memory/allocator.h"
#include "foundation/text/id_hash.h"

#include <cstring>

namespace korvalin {

namespace {

bool read_surface_properties(InputArchive& archive, SurfacePropertiesResource& resource) {
    archive.read_u32(); // version: nothing depends on it
    u32 count = archive.read_u32();
    // fits runs before resize, so a damaged count is refused before memory is requested for it.
    if (archive.failed() || !archive.fits(count, sizeof(SurfaceProperty)) ||
        !resource.entries.resize(count))
        return false;
    for (SurfaceProperty& entry : resource.entries) {
        u32 fields[5];
        if (!archive.read_values(fields, 5))
            return false;
        // Reading five u32 puts each field in the right byte order; the copy then moves 5 x 4 = 20
        // bytes unchanged, which keeps the bits of the two floats.
        std::memcpy(&entry, fields, sizeof entry);
    }
    resource.material_resource = archive.read_value<u64>();
    return !archive.failed();
}

} // namespace

void* load_surface_properties_resource(void*, const u64* name, InputArchive& archive,
                                       Allocator& allocator, RenderResourceContext*,
                                       const EntryProperties*) {
    auto* resource = make_object<SurfacePropertiesResource>(allocator, allocator);
    if (!resource)
        return nullptr;
    if (!read_surface_properties(archive, *resource)) {
        log_info("surface_properties", "surface properties %s refused: damaged or short data",
                 IdHash64::to_string(IdHash64(name ? *name : 0)));
        // The entries may be partly filled by now, and the caller gets no pointer to free.
        delete_object(allocator, resource);
        return nullptr;
    }
    return resource;
}

void unload_surface_properties_resource(void*, void* data, Allocator& allocator,
                                        RenderResourceContext*) {
    delete_object(allocator, static_cast<SurfacePropertiesResource*>(data));
}

} // namespace korvalin
