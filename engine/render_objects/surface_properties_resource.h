// The resource type "surface_properties": the decal types of a world. Each type names a material
// of one "material" resource, the bytes of decal vertices it may keep and how long its decals
// last (sustain, then release). Layout: u32 version, u32 count, count x SurfaceProperty (five
// 4-byte fields), u64 material resource; every field byte-swapped when the data's order differs.
//
// load runs on the resource loader thread, unload on the main thread (resource/
// resource_manager.h). The resource owns its entry array, in the allocator of the load.
// Failure: the data is outside input: a count the bytes cannot hold, or data that ends early,
// refuses the resource with a log (the load gives null, so it is absent); no memory gives null.
#pragma once

#include "foundation/containers/array.h"

namespace korvalin {

class Allocator;
struct EntryProperties;
class InputArchive;
class RenderResourceContext;

struct SurfaceProperty {
    u32 id;            // IdHash32 of the decal type's name
    u32 material;      // IdHash32 of a material of the material resource
    u32 vertex_budget; // bytes; 48 per vertex (44 of geometry, 4 of serial)
    f32 sustain;       // seconds
    f32 release;       // seconds; drawn until the age exceeds sustain + release
};
static_assert(sizeof(SurfaceProperty) == 20);

struct SurfacePropertiesResource {
    explicit SurfacePropertiesResource(Allocator& allocator) : entries(allocator) {}

    PodArray<SurfaceProperty> entries; // in resource order
    u64 material_resource = 0;         // IdHash64 of a "material" resource
};

void* load_surface_properties_resource(void* user, const u64* name, InputArchive& archive,
                                       Allocator& allocator, RenderResourceContext* context,
                                       const EntryProperties* properties);
void unload_surface_properties_resource(void* user, void* data, Allocator& allocator,
                                        RenderResourceContext* context);

} // namespace korvalin
