// MeshInstanceDrawer: the render side of a terrain's decoration meshes. It mirrors, in the same
// order, every entry of the game side's mesh database (a MeshDatabaseEntry each: the streams and
// vertex format of one mesh of a unit resource, its node's transform inside the unit and one
// material clone per material slot) as one prepared draw per slot, and draws ranges of instances
// out of a per-cell instance buffer: the shader reads the buffer as "instance_data" and the
// range's first instance as "instance_offset". The mesh index a decoration instance carries is the
// entry's position.
//
// Ownership: the database owns its entries and their material clones; the drawer copies what it
// draws with into its own records (from the allocator it is made with, through a proxy named
// "MeshInstanceDrawer") and keeps the clones' render handles, later their render-side materials.
// Threads: built on the main thread inside the terrain twin's constructor; resolve_handles and
// draw_batches on the render thread. draw_batches only reads the drawer (each draw works on a
// copy of its prepared head), so views drawn on different workers may call it together.
// Failure: a slot whose material is missing, or has no shader for the current pass, is not drawn;
// a range naming no entry is skipped; without memory an entry or slot is left out.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "foundation/memory/proxy_allocator.h"
#include "renderer/resources/render_resource.h"

namespace korvalin {

class Material;
class RenderCamera;
class RenderContext;
class RenderDevice;
class RenderMaterial;
class RenderObjectResolver;
class RenderResourceSet;
class ShaderConstantSet;
struct DrawCommand;

// One material slot of a database entry: its triangles and the clone it draws with.
struct MeshDatabaseSlot {
    u32 first_triangle;
    u32 triangle_count;
    Material* material; // null when the unit's materials lack it
};

// One decoration mesh, keyed by (unit resource name, mesh name).
struct MeshDatabaseEntry {
    explicit MeshDatabaseEntry(Allocator& allocator) : materials(allocator) {}

    u64 unit_resource = 0; // IdHash64
    u32 mesh = 0;          // IdHash32
    u64 vertex_stream = 0; // render resource ids {kind, handle}; 0 when the mesh was not found
    u64 index_stream = 0;
    RenderVertexDeclaration vertex_format;
    Matrix4x4 node_transform = Matrix4x4::identity();
    PodArray<MeshDatabaseSlot> materials;
};

// A range of instances of one mesh in a cell's instance buffer.
struct DecorationBatch {
    u32 first_instance;
    u32 instance_count;
    u32 mesh_index;
};

class MeshInstanceDrawer {
public:
    struct Batch {
        DrawCommand* head;
        u32 material_handle; // until resolved; 0xFFFFFFFF none
        RenderMaterial* material;
    };
    struct Entry {
        explicit Entry(Allocator& allocator) : batches(allocator) {}

        Matrix4x4 node_transform;
        PodArray<Batch> batches;
    };

    explicit MeshInstanceDrawer(Allocator& allocator);
    ~MeshInstanceDrawer();
    MeshInstanceDrawer(const MeshInstanceDrawer&) = delete;
    MeshInstanceDrawer& operator=(const MeshInstanceDrawer&) = delete;

    // Appends one entry per database entry, in order.
    void build(const Array<MeshDatabaseEntry*>& database);
    // Every slot's material handle becomes its render-side material (null when the handle names
    // no material).
    void resolve_handles(RenderObjectResolver& resolver);

    // Draws each range with instances, every slot of its mesh with the slot's material: the
    // instance buffer's handle into "instance_data", the range's first instance into
    // "instance_offset". Instances carry their own transforms: world is the identity.
    void draw_batches(RenderContext& context, const RenderCamera& camera, RenderDevice* device,
                      const RenderResourceSet* resources, const ShaderConstantSet* constants,
                      const RenderResource& instance_buffer, u32 batch_count,
                      const DecorationBatch* batches) const;

    const Array<Entry*>& entries() const { return entries_; }

private:
    ProxyAllocator proxy_;
    Array<Entry*> entries_;
};

} // namespace korvalin
