// Feeds arbitrary bytes to the loader of physics properties, in both byte orders (byte 0 chooses).
// Every answer is a loaded set whose lookups stay inside its tables, or null; anything else is a
// fault.
#include "fuzz/fuzz_archive.h"
#include "physics/physics_properties.h"

using namespace korvalin;

namespace {

volatile u32 sink;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    auto* properties =
        fuzz_load_resource<PhysicsProperties>(data, size, load_physics_properties_resource);
    if (!properties)
        return 0;
    // Look up every id the data names, and one past every list.
    u32 checksum = 0;
    MaterialValues material;
    for (const PhysicsMaterialRecord& record : properties->materials)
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
    unload_physics_properties_resource(nullptr, properties, fuzz_allocator(), nullptr);
    return 0;
}
