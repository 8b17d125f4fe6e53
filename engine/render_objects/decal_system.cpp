/*
 * Holds the game side of decals: a sorted table of surface types with their own material clones,
 * and the messages that drive the render-side twin. The constructor fills and numbers the table,
 * then creates the render objects through the writer. After that, add looks a type up and posts
 * its geometry, and the other calls post changes that refer to the id add returned. Nothing is
 * kept here per decal but the id counter. Without a twin, add still returns ids and the other
 * calls do nothing.
 */
#include "render_objects/decal_system.h"

#include "foundation/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/text/id_hash.h"
#include "render_objects/decal_projection.h"
#include "render_objects/render_decal_system.h"
#include "render_objects/surface_properties_resource.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/shading/material.h"
#include "renderer/shading/material_manager.h"
#include "renderer/world/render_world.h"
#include "resource/resource_manager.h"

#include <algorithm>

namespace korvalin {

// A missing manager and a resource that is not present both give null, which the constructor
// accepts by dropping every type.
const MaterialManager* DecalSystem::find_materials(const SurfacePropertiesResource& properties,
                                                   ResourceManager* resources) {
    const auto* found =
        resources ? resources->get<MaterialManager>(properties.material_resource) : nullptr;
    return resource_present(found) ? found : nullptr;
}

DecalSystem::DecalSystem(Allocator& allocator, const SurfacePropertiesResource& surface_properties,
                         StateReflectionWriter* writer, const MaterialManager* materials)
    : allocator_(&allocator), writer_(writer), entries_(allocator) {
    // The callbacks must be in place before create_custom_object receives the description at the
    // end of the constructor.
    description.create = create_render_decal_system;
    description.destroy = destroy_render_decal_system;
    description.create_resources = RenderDecalSystem::create_resources;
    description.release_resources = RenderDecalSystem::release_resources;
    description.attach = RenderDecalSystem::resolve_handles;
    description.render = RenderDecalSystem::render;
    description.handle_message = RenderDecalSystem::handle_message;
    description.culling_info = RenderDecalSystem::culling_info;

    for (const SurfaceProperty& property : surface_properties.entries) {
        Material* source = materials ? materials->find_material(property.material) : nullptr;
        if (!source) {
            log_info("decals", "Decal type %s is dropped: its material %s is not in %s",
                     IdHash32::to_string(IdHash32(property.id)),
                     IdHash32::to_string(IdHash32(property.material)),
                     IdHash64::to_string(IdHash64(surface_properties.material_resource)));
            continue;
        }
        // Memory and object are obtained separately, so giving a clone back also takes two steps:
        // release, then deallocate.
        void* memory = allocator.allocate(sizeof(Material), alignof(Material)).pointer;
        Material* clone = memory ? Material::clone(memory, allocator, *source) : nullptr;
        // Covers a failed allocation as well as a failed clone; either way only this type is left
        // out.
        if (!clone) {
            allocator.deallocate(memory);
            continue;
        }
        u32 before = entries_.size();
        entries_.push_back({property.id, clone, 0, property.sustain, property.release,
                            property.vertex_budget});
        // An unchanged size is how push_back shows that the list could not grow. The clone would
        // then have no owner, so it is given back here.
        if (entries_.size() == before) {
            clone->release();
            allocator.deallocate(clone);
        }
    }
    // Sorting must come before numbering: find searches by id and returns a position, which add
    // sends as the batch index. Ids 30, 10, 20 end up as 10, 20, 30 with batch indices 0, 1, 2.
    std::sort(entries_.begin(), entries_.end(),
              [](const DecalSurfaceEntry& a, const DecalSurfaceEntry& b) { return a.id < b.id; });
    for (u32 i = 0; i < entries_.size(); ++i) {
        entries_[i].batch_index = i;
        if (writer_)
            RenderWorld::create_object(*writer_, *entries_[i].material);
    }
    // Comes last because the twin is given this system, whose entries by now have their final
    // order and numbers.
    if (writer_)
        RenderWorld::create_custom_object(*writer_, description, this);
}

DecalSystem::~DecalSystem() {
    for (DecalSurfaceEntry& entry : entries_) {
        // The handle is stored in the material, so it is read before the material is released.
        // 0xFFFFFFFF marks an object that has no render-side counterpart.
        if (writer_ && entry.material->link.handle != 0xFFFFFFFFu)
            RenderWorld::destroy_object(*writer_, entry.material->link.handle);
        entry.material->release();
        allocator_->deallocate(entry.material);
    }
    if (writer_ && description.handle != 0xFFFFFFFFu)
        RenderWorld::destroy_object(*writer_, description.handle);
}

// Binary search for the first entry not below decal_type. Among ids 10, 20, 30, a search for 25
// stops at position 2, finds 30 there and returns no_decal; an empty table skips the loop and
// returns the same.
u32 DecalSystem::find(u32 decal_type) const {
    u32 low = 0, high = entries_.size();
    while (low < high) {
        u32 middle = low + (high - low) / 2;
        if (entries_[middle].id < decal_type)
            low = middle + 1;
        else
            high = middle;
    }
    return low < entries_.size() && entries_[low].id == decal_type ? low : no_decal;
}

// post dereferences stream twice, so both the pointer and what it points to are checked here. Each
// caller must ask this before posting.
bool DecalSystem::has_twin() const {
    return description.handle != 0xFFFFFFFFu && description.stream && *description.stream;
}

template <class Body>
void DecalSystem::post(u32 kind, const Body& body, const void* tail, u32 tail_size) {
    write_reflection_message((*description.stream)->create_buffer(), kind,
                             render_object_type_ids[render_type_custom], description.handle, body,
                             tail, tail_size);
}

u32 DecalSystem::add(u32 scene_graph_handle, u32 node, const Matrix4x4& pose, u32 decal_type,
                     const DecalVertex* vertices, u32 count) {
    u32 batch = find(decal_type);
    // The product is taken in 64 bits so that a large count cannot wrap round before the test.
    // Header and vertices together must fit a u32, which at 104 and 44 bytes allows 97612890
    // vertices.
    u64 bytes = u64(count) * sizeof(DecalVertex);
    if (batch == no_decal || bytes > 0xFFFFFFFFu - decal_add_header_bytes)
        return no_decal;
    // Taken after the checks and before the twin test: a refused decal uses up no id, and ids run
    // the same with or without rendering.
    u32 id = next_decal_id_++;
    if (!has_twin())
        return id;
    DecalAddBody body{};
    body.vertex_offset = decal_add_header_bytes;
    body.vertex_bytes = u32(bytes);
    body.node = node;
    body.scene_graph_handle = scene_graph_handle;
    body.decal_id = id;
    body.batch_index = batch;
    body.pose = pose;
    post(decal_add, body, vertices, u32(bytes));
    return id;
}

void DecalSystem::remove(u32 decal_id) {
    if (!has_twin())
        return;
    // Zeroed as a whole, so the fields a remove does not use are sent as 0 rather than as stray
    // memory.
    DecalAddBody body{};
    body.decal_id = decal_id;
    post(decal_remove, body);
}

void DecalSystem::update(f32 dt) {
    if (has_twin())
        post(decal_update, DecalUpdateBody{dt});
}

void DecalSystem::set_custom_params(u32 decal_id, const Vector3& params) {
    if (!has_twin())
        return;
    post(decal_custom_params, DecalCustomParamsBody{decal_id, params});
}

void DecalSystem::set_visible(u32 decal_id, bool visible) {
    if (!has_twin())
        return;
    post(decal_visible, DecalVisibleBody{decal_id, u8(visible ? 1 : 0)});
}

} // namespace korvalin
