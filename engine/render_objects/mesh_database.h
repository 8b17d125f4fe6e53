// MeshDatabase: the decoration meshes of one terrain, each registered once by (unit resource
// name, mesh name) and given a dense index, the mesh index that the terrain's sub-layers, the
// decoration instances and the render side's MeshInstanceDrawer use. An entry copies what
// drawing needs out of the unit resource (the mesh's streams and vertex format, its node's
// transform inside the unit, one clone of the unit's material per material slot, registered
// with the render world), so the unit itself is never spawned.
//
// Unit resources belong to the world library, above this one: it installs a
// DecorationMeshSource that finds a mesh of a unit resource for the database.
//
// Ownership: made by its Terrain from the terrain's allocator (entries and clones through a
// proxy named "MeshDatabase"); its destructor destroys the clones' twins, then frees them and the
// entries. Threads: main thread only. Failure: a unit resource that is not loaded is the
// resource system's default unit (logged by the manager); a mesh the unit lacks gives an entry
// without streams or slots, and a slot whose material the unit's materials lack gets no clone
// (logged), so nothing is read outside the unit's tables; an entry that cannot be had gives -1.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"
#include "renderer/twins/mesh_instance_drawer.h"

namespace korvalin {

class MaterialManager;
class ResourceManager;
class StateReflectionWriter;
struct MeshData;

// One mesh of a unit resource as the database reads it.
struct DecorationMesh {
    const MeshData* geometry = nullptr;              // null: the unit has no such mesh
    Matrix4x4 node_transform = Matrix4x4::identity(); // its node under an identity root
    const MaterialManager* materials = nullptr;       // the unit's "material" resource, or null
};

class DecorationMeshSource {
public:
    // The unit resource of that name through resources (its default when not loaded), and the
    // first of its meshes named mesh. False when there is no unit resource at all.
    virtual bool find_mesh(ResourceManager* resources, u64 unit_resource, u32 mesh,
                           DecorationMesh& out) = 0;

protected:
    ~DecorationMeshSource() = default;
};

class MeshDatabase {
public:
    // writer: where clones are registered (null: they get no twin).
    MeshDatabase(Allocator& allocator, StateReflectionWriter* writer, DecorationMeshSource* source);
    ~MeshDatabase();
    MeshDatabase(const MeshDatabase&) = delete;
    MeshDatabase& operator=(const MeshDatabase&) = delete;

    // The index of the entry of (unit_resource, mesh), made now when there is none; -1 when it
    // cannot be made.
    i32 find_or_add(u64 unit_resource, u32 mesh, ResourceManager* resources);

    const Array<MeshDatabaseEntry*>& entries() const { return entries_; }

private:
    ProxyAllocator proxy_;
    StateReflectionWriter* writer_;
    DecorationMeshSource* source_;
    Array<MeshDatabaseEntry*> entries_;
};

} // namespace korvalin
