// Feeds arbitrary bytes to the loader of physics properties, in both byte orders (byte 0 chooses).
// Every answer is a loaded set whose lookups stay inside its tables, or null; anything else is a
// fault.
#include "foundation/memory/memory_globals.h"
#include "fuzz/fuzz_archive.h"
#include "physics/physics_properties.h"

using namespace korvalin;

namespace {

volatile u32 sink;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 1 || size > 1 << 20)
        return 0;
    Allocator& allocator = default_allocator();
    InputArchive archive = fuzz_archive(data, size, allocator);
    u64 name = 1;
    auto* properties = static_cast<PhysicsProperties*>(
        load_physics_properties_resource(nullptr, &name, archive, allocator, nullptr, nullptr));
    if (!properties)
        return 0;
    // Look up every id the data names, and one past every list.
    u32 checksum = 0;
    MaterialValues material;
    for (const MaterialRecord& record : properties->materials)
        checksum += properties->material(record.id, material);
    ShapeTemplate shape;
    for (const ShapeTemplateRecord& record : properties->shape_templates)
        checksum += properties->shape_template(record.id, shape);
    for (const TireFriction& record : properties->tire_frictions) {
        const PodArray<f32>* values = properties->tire_friction(record.tire_type);
        checksum += values ? values->size() : 0;
    }
    u32 index;
    for (u32 id : properties->tire_types)
        checksum += properties->tire_type_index(id, index);
    checksum += properties->drivable_surface(properties->drivable_surfaces.size(), index);
    sink = checksum;
    unload_physics_properties_resource(nullptr, properties, allocator, nullptr);
    return 0;
}
