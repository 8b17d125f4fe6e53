/*
 * Keeps a mesh's own material clones and state bits and turns changes into messages for the render
 * side. The constructor fills the clones through set_materials; the setters check has_twin and
 * hand a body to post, which picks the stream's buffer and writes it. Replacing materials takes
 * two steps: set_materials swaps the clones silently, and post_materials later sends their handles
 * by slot. Property writes go straight to the clones and post nothing from here.
 */
#include "renderer/twins/mesh_object.h"

#include <cstring>

#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/render_globals.h"
#include "renderer/core/render_object.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/shading/material.h"
#include "renderer/shading/material_manager.h"

namespace korvalin {

namespace {

constexpr u32 create_buffer = 0xFFFFFFFFu;

// Gives null when memory runs out. The clone sits in a block of the same allocator, which is why
// release_materials both releases it and deallocates the block.
Material* clone_material(Allocator& allocator, const Material& source) {
    void* memory = allocator.allocate(sizeof(Material), alignof(Material)).pointer;
    return memory ? Material::clone(memory, allocator, source) : nullptr;
}

// The error levels are absent outside an application; the default then holds: an error.
bool missing_material_is_warning() {
    const ErrorLevels* levels = render_error_levels();
    return levels && !levels->flags[ErrorLevels::missing_material_is_error];
}

u32 missing_shader() {
    // A fallback table entry replaces the name; without a table, or with a result of 0, the hashed
    // name itself serves as the shader id.
    u32 name = IdHash32("missing_shader").id;
    const FallbackResources* fallbacks = render_fallback_resources();
    u32 mapped = fallbacks ? fallbacks->get(name) : 0;
    return mapped ? mapped : name;
}

} // namespace

MeshObject::MeshObject(Allocator& allocator, const MeshDescription& description,
                       const Matrix4x4* world_poses, const MaterialManager* unit_materials,
                       u64 unit_name)
    : allocator(&allocator), flags(description.flags),
      shader_pass_flags(description.shader_pass_flags), word(description.word),
      name(description.name), materials(allocator), geometry_(description.geometry),
      skin_(description.skin), world_poses_(world_poses), node_(description.node) {
    // Runs in the body because it reads geometry_, which is declared, and so initialised, after
    // materials.
    set_materials(unit_materials, unit_name);
}

void MeshObject::set_materials(const MaterialManager* unit_materials, u64 unit_name) {
    // Old clones go first, since the loop appends: leftovers would shift the new ones away from
    // their geometry index.
    release_materials();
    materials.set_capacity(geometry_->materials.size());
    for (const String& material_name : geometry_->materials) {
        const Material* found =
            unit_materials ? unit_materials->find_material(IdHash32(material_name.c_str()).id)
                           : nullptr;
        Material* material = found ? clone_material(*allocator, *found) : nullptr;
        // Tests found rather than material, so a clone that failed for lack of memory is not
        // reported as a missing name and stays null.
        if (!found && missing_material_is_warning()) {
            log_info("MeshObject",
                     "Failed looking up material: '%s' in material manager for mesh '%s' in unit "
                     "'%s'",
                     material_name.c_str(), IdHash32::to_string(IdHash32(name)),
                     IdHash64::to_string(IdHash64(unit_name)));
            const Material* first = unit_materials && !unit_materials->materials().empty()
                                        ? unit_materials->materials()[0].default_instance
                                        : nullptr;
            material = first ? clone_material(*allocator, *first) : nullptr;
            if (material)
                material->set_shader(missing_shader());
        }
        // Null is appended too, keeping slot i equal to the geometry's material i, the order
        // post_materials sends.
        materials.push_back(material);
    }
}

MeshObject::~MeshObject() {
    retire_script_handle(script_handle);
    release_materials();
}

void MeshObject::release_materials() {
    for (Material* material : materials) {
        if (!material)
            continue;
        material->release();
        allocator->deallocate(material);
    }
    // With the array emptied, the destructor or set_materials can follow an explicit release
    // without freeing a clone twice.
    materials.set_capacity(0);
}

// post dereferences both levels of link.stream unchecked, so its callers test this first.
bool MeshObject::has_twin() const {
    return link.handle != 0xFFFFFFFFu && link.stream && *link.stream;
}

template <class Body>
void MeshObject::post(u32 buffer, u32 kind, const Body& body, const void* tail, u32 tail_size) {
    StateReflectionStream& stream = **link.stream;
    write_reflection_message(
        buffer == create_buffer ? stream.create_buffer() : stream.update_buffer(buffer), kind,
        render_object_type_ids[render_type_mesh], link.handle, body, tail, tail_size);
}

void MeshObject::set_visibility_flags(bool visible, u8 mask) {
    // A mesh without a twin still keeps its bits: scripts and decals read them.
    if (visible && (visibility_flags & mask) == mask)
        return;
    // The message carries the resulting byte, not the change: from 0xFF, clearing mask 2 sends
    // 0xFD, and setting it again sends 0xFF.
    visibility_flags = u8(visible ? visibility_flags | mask : visibility_flags & ~mask);
    if (!has_twin())
        return;
    post(create_buffer, mesh_set_visibility, MeshSetVisibility{flags, visibility_flags});
}

void MeshObject::set_shader_pass_flags(u64 pass_flags) {
    if (!link.stream || pass_flags == shader_pass_flags)
        return;
    shader_pass_flags = pass_flags;
    if (has_twin())
        post(0, mesh_set_shader_pass_flags, MeshSetShaderPassFlags{pass_flags});
}

void MeshObject::post_materials() {
    if (!has_twin())
        return;
    u32 n = materials.size();
    PodArray<u32> handles(*allocator);
    handles.resize(n);
    // A failed resize shows as a wrong size; nothing is sent then, rather than a count with too
    // few handles behind it.
    if (handles.size() != n)
        return;
    for (u32 i = 0; i < n; ++i)
        handles[i] = materials[i] ? materials[i]->link.handle : 0xFFFFFFFFu;
    post(create_buffer, mesh_set_materials, MeshSetMaterials{n, mesh_materials_handles_offset},
         handles.data(), n * u32(sizeof(u32)));
}

// The variation is not stored on this side, so without a twin the call has no effect.
void MeshObject::set_variation(u32 variation) {
    if (has_twin())
        post(0, mesh_set_variation, MeshSetVariation{variation});
}

void MeshObject::set_material_property(u32 property, u32 material, u32 variable, u32 component,
                                       f32 value) {
    static const u32 materials_name = IdHash32("materials").id;
    static const u32 components[4] = {IdHash32("x").id, IdHash32("y").id, IdHash32("z").id,
                                      IdHash32("w").id};
    if (property != materials_name)
        return;
    u32 index = 0xFFFFFFFFu;
    for (u32 i = 0; i < 4; ++i) {
        if (component == components[i])
            index = i;
    }
    // No break at the first match: slots may share a material name, and each holds its own clone
    // to write.
    for (Material* m : materials) {
        if (!m || m->name != material)
            continue;
        if (component == 0)
            m->set_scalar(variable, value);
        else
            m->set_scalar_element(variable, index, value);
    }
}

void MeshObject::post_add_baked_lighting(u32 resource_handle) {
    if (has_twin())
        post(create_buffer, mesh_add_baked_lighting, MeshBakedLighting{resource_handle});
}

void MeshObject::post_remove_baked_lighting(u32 resource_handle) {
    if (has_twin())
        post(create_buffer, mesh_remove_baked_lighting, MeshBakedLighting{resource_handle});
}

void MeshObject::set_explicit_sort_value(u32 value) {
    // For example, 0x10002 keeps 2 and is sent as 16.
    if (has_twin())
        post(create_buffer, mesh_set_sort_value, MeshSetSortValue{mesh_sort_bits(value)});
}

} // namespace korvalin
