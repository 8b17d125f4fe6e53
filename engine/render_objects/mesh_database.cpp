/*
 * Turns a unit and mesh name pair into a list index, building the entry on the first request and
 * answering later ones by a linear scan. find_or_add first secures the entry's place in the list,
 * then asks the source for the mesh and fills in streams, transform and cloned materials. Entries
 * are only appended, so an index handed out keeps its meaning until the destructor takes the
 * clones and entries down.
 */
#include "render_objects/mesh_database.h"

#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "renderer/resources/mesh_data.h"
#include "renderer/shading/material.h"
#include "renderer/shading/material_manager.h"
#include "renderer/twins/render_mesh_object.h"
#include "renderer/world/render_world.h"

namespace korvalin {

MeshDatabase::MeshDatabase(Allocator& allocator, StateReflectionWriter* writer,
                           DecorationMeshSource* source)
    : proxy_("MeshDatabase", allocator), writer_(writer), source_(source),
      entries_(allocator) {}

MeshDatabase::~MeshDatabase() {
    for (MeshDatabaseEntry* entry : entries_) {
        for (MeshDatabaseSlot& slot : entry->materials) {
            Material* material = slot.material;
            if (!material)
                continue;
            // The render side would otherwise keep the clone's twin for the world's whole life.
            if (writer_ && material->link.handle != 0xFFFFFFFFu)
                RenderWorld::destroy_object(*writer_, material->link.handle);
            // The clone was built in raw proxy memory, so it is released and its bytes are
            // returned by hand. The handle has to be read before this, while the clone still
            // exists.
            material->release();
            proxy_.deallocate(material);
        }
        delete_object(proxy_, entry);
    }
}

i32 MeshDatabase::find_or_add(u64 unit_resource, u32 mesh, ResourceManager* resources) {
    for (u32 i = 0; i < entries_.size(); ++i) {
        if (entries_[i]->unit_resource == unit_resource && entries_[i]->mesh == mesh)
            return i32(i);
    }
    auto* entry = make_object<MeshDatabaseEntry>(proxy_, proxy_);
    if (!entry)
        return -1;
    u32 count = entries_.size();
    entries_.push_back(entry);
    // A failed push_back shows as an unchanged size. The entry would then belong to no list, so it
    // is freed here.
    if (entries_.size() == count) {
        delete_object(proxy_, entry);
        return -1;
    }
    entry->unit_resource = unit_resource;
    entry->mesh = mesh;

    DecorationMesh found;
    // The entry is already listed, so a failed lookup still returns its index, and later calls for
    // the same pair stop at the scan without asking the source or logging again.
    if (!source_ || !source_->find_mesh(resources, unit_resource, mesh, found) ||
        !found.geometry) {
        log_info("MeshDatabase", "Unit %016llx has no mesh %s: its decoration is not drawn",
                 static_cast<unsigned long long>(unit_resource),
                 IdHash32::to_string(IdHash32(mesh)));
        return i32(count);
    }
    const MeshData& geometry = *found.geometry;
    entry->vertex_stream = draw_resource_id(geometry.vertices.kind, geometry.vertices.handle);
    entry->index_stream = draw_resource_id(geometry.indices.kind, geometry.indices.handle);
    entry->vertex_format = geometry.layout;
    entry->node_transform = found.node_transform;

    // A batch's words: material slot, first triangle, triangle count, bone set.
    entry->materials.set_capacity(geometry.batches.size());
    for (const MeshBatch& batch : geometry.batches) {
        MeshDatabaseSlot slot{batch.words[1], batch.words[2], nullptr};
        // A batch that names slot 5 of a 3-name table gets name 0, which skips the lookup and ends
        // in the logging branch.
        u32 index = batch.words[0];
        u32 name = index < geometry.materials.size()
                       ? IdHash32(geometry.materials[index].c_str()).id
                       : 0;
        const Material* source = found.materials && name ? found.materials->find_material(name)
                                                          : nullptr;
        if (source) {
            void* memory = proxy_.allocate(sizeof(Material), alignof(Material)).pointer;
            slot.material = memory ? Material::clone(memory, proxy_, *source) : nullptr;
            if (slot.material && writer_)
                RenderWorld::create_object(*writer_, *slot.material);
        } else {
            log_info("MeshDatabase", "Mesh %s of unit %016llx names a material it lacks",
                     IdHash32::to_string(IdHash32(mesh)),
                     static_cast<unsigned long long>(unit_resource));
        }
        // Pushed even with a null material, so that the slots stay in step with the mesh's
        // batches.
        entry->materials.push_back(slot);
    }
    return i32(count);
}

} // namespace korvalin
