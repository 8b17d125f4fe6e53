// Feeds arbitrary bytes to the "material" resource loader. What it accepts must keep the promises
// the render side relies on: materials in name order, found by name, and every parameter of a
// known type with its values inside the parameter data (read here to the last byte). The
// accepted resource then goes online without a resource manager, its defaults are cloned and
// released, and everything is unloaded. Texture look-ups are left out: without a manager the
// loader never makes one.
#include "fuzz/fuzz_archive.h"
#include "fuzz/fuzz_check.h"
#include "renderer/resources/texture_resource.h"
#include "renderer/shading/material.h"
#include "renderer/shading/material_manager.h"

#include <new>

using namespace korvalin;

namespace korvalin {

TextureResource* texture_by_name(u64, const ResourceManager&) {
    check(false); // online without a manager looks nothing up
    return nullptr;
}

} // namespace korvalin

namespace {

volatile u32 sink;

void check_record(const MaterialRecord& record) {
    const u8* data = record.parameter_data.data();
    for (const ShaderVariable& parameter : record.parameters) {
        check(parameter.type < 10);
        constexpr u8 element_bytes[] = {4, 8, 12, 16, 64, 4, 8, 12, 16, 64};
        const u64 bytes =
            u64(element_bytes[parameter.type]) * (parameter.count ? parameter.count : 1);
        check(parameter.offset + bytes <= record.parameter_data.size());
        sink = sink + data[parameter.offset] + data[parameter.offset + bytes - 1];
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    auto* manager = fuzz_load_resource<MaterialManager>(data, size, load_material_resource);
    if (!manager)
        return 0;
    const Array<MaterialRecord>& materials = manager->materials();
    for (u32 i = 0; i < materials.size(); ++i) {
        check(i == 0 || materials[i - 1].name <= materials[i].name);
        check(manager->find(materials[i].name) != nullptr);
        check_record(materials[i]);
    }
    material_resource_online(nullptr, manager, nullptr);
    Allocator& allocator = fuzz_allocator();
    for (const MaterialRecord& record : materials) {
        check(record.default_instance && record.default_instance->record == &record);
        check(record.default_instance->texture_slots.size() <= record.texture_slots.size());
        alignas(Material) u8 memory[sizeof(Material)];
        Material* copy = Material::clone(memory, allocator, *record.default_instance);
        copy->set_texture(~0u, nullptr);
        copy->set_scalar(record.name, 1.0f);
        copy->release();
        copy->~Material();
    }
    unload_material_resource(nullptr, manager, allocator, nullptr);
    return 0;
}
