// Feeds arbitrary bytes to the "surface_properties" loader, in both byte orders (byte 0 chooses).
// Every answer is a resource whose entries the input's bytes could hold, or null; anything else
// is a fault.
#include "fuzz/fuzz_archive.h"
#include "fuzz/fuzz_check.h"
#include "render_objects/surface_properties_resource.h"

using namespace korvalin;

namespace {

volatile u32 sink;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    auto* properties = fuzz_load_resource<SurfacePropertiesResource>(
        data, size, load_surface_properties_resource);
    if (!properties)
        return 0;
    // A version, a count, the entries and the material resource's name.
    check(16 + u64(properties->entries.size()) * sizeof(SurfaceProperty) <= size - 1);
    u32 checksum = u32(properties->material_resource);
    for (const SurfaceProperty& entry : properties->entries)
        checksum += entry.id + entry.material + entry.vertex_budget;
    sink = checksum;
    unload_surface_properties_resource(nullptr, properties, fuzz_allocator(), nullptr);
    return 0;
}
