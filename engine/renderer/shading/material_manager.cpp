/*
 * Reads a material resource into records ordered by name, and later builds one default instance
 * for each record. Loading parses the data, drops unusable parameters and restores the name order
 * that the binary search needs. Going online then gives each instance a pointer to its record, so
 * the record array must not be moved or resized after that point. Instances are allocated from the
 * manager itself and are freed before its records.
 */
#include "renderer/shading/material_manager.h"

#include "foundation/io/input_archive.h"
#include "foundation/log.h"
#include "renderer/resources/texture_resource.h"
#include "renderer/shading/material.h"

#include <algorithm>
#include <cstring>

namespace korvalin {

namespace {

// The fixed part of a material in the file: name, shader, shader resource and four counts.
constexpr u32 material_min_bytes = 32;
// A slot takes 4 + 8 = 12 bytes in the file, but 16 in memory because the 64-bit name is aligned;
// so slots are read field by field and sizeof would give the wrong size.
constexpr u32 texture_slot_bytes = 12;

bool read_texture_slot(InputArchive& archive, MaterialTextureName& slot) {
    slot.slot = archive.read_u32();
    slot.texture = archive.read_value<u64>();
    return !archive.failed();
}

bool read_property(InputArchive& archive, MaterialProperty& property) {
    return archive.read_u32_pair(property);
}

bool read_parameter(InputArchive& archive, ShaderVariable& parameter) {
    return archive.read_four_u32(parameter);
}

// The order of the reads is the file's layout and must not change. The chain stops at the first
// array that fails, so later ones are not read from a wrong position.
bool read_material(InputArchive& archive, MaterialRecord& record) {
    record.name = archive.read_u32();
    record.shader = archive.read_u32();
    record.shader_resource = archive.read_value<u64>();
    return archive.read_array(record.texture_slots, texture_slot_bytes, read_texture_slot) &&
           archive.read_array(record.properties, sizeof(MaterialProperty), read_property) &&
           archive.read_array(record.parameters, sizeof(ShaderVariable), read_parameter) &&
           archive.read_array(record.parameter_data);
}

// Drops the parameters a writer could not use safely: an unknown type has no size, and values
// outside the data would be read from past it.
void drop_bad_parameters(MaterialRecord& record, u64 resource) {
    // Kept parameters are moved forward over dropped ones: if the second of three is bad, the
    // third goes to index 1 and the array shrinks to 2. The write index never passes the read
    // index, so nothing unread is overwritten.
    u32 kept = 0;
    for (u32 i = 0; i < record.parameters.size(); ++i) {
        const ShaderVariable& parameter = record.parameters[i];
        const char* problem = nullptr;
        if (shader_element_size(parameter.type) == 0)
            problem = "has an unknown type";
        else if (u64(parameter.offset) + shader_variable_size(parameter) >
                 record.parameter_data.size())
            problem = "lies outside the parameter data";
        if (problem) {
            log_info("material",
                     "The parameter %08x of material %08x in resource %016llx %s: it is skipped",
                     parameter.name, record.name, (unsigned long long)resource, problem);
            continue;
        }
        record.parameters[kept++] = parameter;
    }
    record.parameters.resize(kept);
}

} // namespace

// The base allocator is constructed before the array, which can therefore draw its memory through
// this manager.
MaterialManager::MaterialManager(Allocator& backing)
    : ProxyAllocator("MaterialManager", backing), materials_(*this) {}

// Runs while the records still exist, since they hold the only pointers used to reach the
// instances, and while this allocator can still take their memory back.
MaterialManager::~MaterialManager() {
    free_instances();
}

bool MaterialManager::read(InputArchive& archive, u64 name) {
    archive.read_u32(); // the version, which no reader needs
    if (!archive.read_array(materials_, material_min_bytes, read_material) || archive.failed()) {
        log_info("material", "The material resource %016llx is refused: its data is damaged",
                 (unsigned long long)name);
        materials_.clear();
        return false;
    }
    for (MaterialRecord& record : materials_)
        drop_bad_parameters(record, name);

    auto by_name = [](const MaterialRecord& a, const MaterialRecord& b) { return a.name < b.name; };
    // Equal names count as ordered, so a table with duplicates is left as it stands.
    if (std::is_sorted(materials_.begin(), materials_.end(), by_name))
        return true;
    log_info("material", "The materials of resource %016llx are out of order: they are sorted",
             (unsigned long long)name);
    // Records move by their bytes (they hold arrays only), so the sort permutes indices and then
    // moves each record once into its place.
    const u32 count = materials_.size();
    const u64 bytes = u64(count) * sizeof(MaterialRecord);
    PodArray<u32> order(*this);
    PodArray<u8> moved(*this);
    // The byte array is sized with 32 bits, so a larger total is refused before the cast could cut
    // it. Without the buffers the table cannot be ordered and lookups would miss entries, so the
    // whole load fails.
    if (bytes > 0xFFFFFFFFu || !order.resize(count) || !moved.resize(u32(bytes))) {
        materials_.clear();
        return false;
    }
    for (u32 i = 0; i < count; ++i)
        order[i] = i;
    // Each entry of order names the record that belongs in that place: for the names 7, 3, 5 it
    // becomes 1, 2, 0. The sort is stable, so records of equal name keep their file order and find
    // returns the first of them.
    std::stable_sort(order.begin(), order.end(),
                     [&](u32 a, u32 b) { return materials_[a].name < materials_[b].name; });
    for (u32 i = 0; i < count; ++i)
        std::memcpy(moved.data() + u64(i) * sizeof(MaterialRecord), &materials_[order[i]],
                    sizeof(MaterialRecord));
    // The buffer is plain bytes and runs no destructors, so after this copy each record's arrays
    // again have exactly one owner.
    std::memcpy(static_cast<void*>(materials_.data()), moved.data(), moved.size());
    return true;
}

void MaterialManager::go_online(const ResourceManager* resources) {
    // A second pass would replace the default instances without freeing the first ones.
    if (resolved_)
        return;
    for (MaterialRecord& record : materials_) {
        auto* material = make_object<Material>(*this, *this);
        // The record stays without an instance, so find_material gives null for it; later calls do
        // not try again, because resolved_ is set regardless.
        if (!material)
            continue;
        material->name = record.name;
        material->record = &record;
        // The instance has no link yet, so set_texture only fills its slots and posts nothing.
        for (const MaterialTextureName& slot : record.texture_slots)
            material->set_texture(slot.slot,
                                  resources ? texture_by_name(slot.texture, *resources) : nullptr);
        material->shader = record.shader;
        record.default_instance = material;
    }
    resolved_ = true;
}

const MaterialRecord* MaterialManager::find(u32 name) const {
    const MaterialRecord* end = materials_.end();
    const MaterialRecord* found =
        std::lower_bound(materials_.begin(), end, name,
                         [](const MaterialRecord& record, u32 key) { return record.name < key; });
    return found != end && found->name == name ? found : nullptr;
}

Material* MaterialManager::find_material(u32 name) const {
    const MaterialRecord* record = find(name);
    return record ? record->default_instance : nullptr;
}

// Release comes first because it retires the script handle and frees the slots while the material
// still exists. Clearing the pointer makes a repeated call harmless.
void MaterialManager::free_instances() {
    for (MaterialRecord& record : materials_) {
        if (Material* material = record.default_instance) {
            material->release();
            delete_object(*this, material);
            record.default_instance = nullptr;
        }
    }
}

void* load_material_resource(void*, const u64* name, InputArchive& archive, Allocator& allocator,
                             RenderResourceContext*, const EntryProperties*) {
    auto* manager = make_object<MaterialManager>(allocator, allocator);
    // A missing name reads as 0, both in the messages and in resource_name. A refused manager is
    // deleted here, as the caller gets null and has nothing to unload.
    if (manager && !manager->read(archive, name ? *name : 0)) {
        delete_object(allocator, manager);
        return nullptr;
    }
    if (manager)
        manager->resource_name = name ? *name : 0;
    return manager;
}

void unload_material_resource(void*, void* data, Allocator& allocator, RenderResourceContext*) {
    if (data)
        delete_object(allocator, static_cast<MaterialManager*>(data));
}

void material_resource_online(void*, void* data, ResourceManager* resources) {
    if (data)
        static_cast<MaterialManager*>(data)->go_online(resources);
}

} // namespace korvalin
