// DecalSystem: the game side of a world's decals. Every decal type of the world's
// "surface_properties" resource becomes a batch with a clone of its material; the system is a
// custom render object of the world's render world, and every decal and every later change
// reaches its twin (RenderDecalSystem) as a message. All messages go into the create buffer, so
// the messages of one decal keep their order (render_objects/decal_messages.h).
//
// Ownership: made and destroyed by WorldDecals in the world's allocator; owns its entries and
// their material clones. Main thread only. Failure: a decal type the resource lacks makes no
// decal (add gives no_decal and posts nothing); a type whose material the material resource
// lacks is dropped with a log when the system is made. Without a twin nothing is posted.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "render_objects/decal_messages.h"
#include "renderer/twins/custom_render_object.h"

namespace korvalin {

class Material;
class MaterialManager;
class ResourceManager;
class StateReflectionWriter;
struct DecalVertex;
struct SurfacePropertiesResource;

struct DecalSurfaceEntry {
    u32 id; // the decal type
    Material* material;
    u32 batch_index;
    f32 sustain;
    f32 release;
    u32 vertex_budget;
};

class DecalSystem {
public:
    static constexpr u32 no_decal = 0xFFFFFFFFu;

    // writer may be null (no render side: nothing is registered or posted).
    // materials: the resource's material resource, null when it is not loaded.
    DecalSystem(Allocator& allocator, const SurfacePropertiesResource& surface_properties,
                StateReflectionWriter* writer, const MaterialManager* materials);
    // The "material" resource the surface properties name; null when it is not loaded.
    static const MaterialManager* find_materials(const SurfacePropertiesResource& properties,
                                                 ResourceManager* resources);
    ~DecalSystem();
    DecalSystem(const DecalSystem&) = delete;
    DecalSystem& operator=(const DecalSystem&) = delete;

    bool has_type(u32 decal_type) const { return find(decal_type) != no_decal; }
    // A new decal of count vertices hung on the node of the scene graph with that render handle;
    // its id, or no_decal for an unknown type. Ids grow and are never reused.
    u32 add(u32 scene_graph_handle, u32 node, const Matrix4x4& pose, u32 decal_type,
            const DecalVertex* vertices, u32 count);
    void remove(u32 decal_id);
    void update(f32 dt);
    void set_custom_params(u32 decal_id, const Vector3& params);
    void set_visible(u32 decal_id, bool visible);

    // Sorted by id, unsigned.
    const Array<DecalSurfaceEntry>& entries() const { return entries_; }
    u32 next_decal_id() const { return next_decal_id_; }

    CustomRenderObject description;

private:
    // The entry's index, or no_decal.
    u32 find(u32 decal_type) const;
    bool has_twin() const;
    template <class Body>
    void post(u32 kind, const Body& body, const void* tail = nullptr, u32 tail_size = 0);

    Allocator* allocator_;
    StateReflectionWriter* writer_;
    Array<DecalSurfaceEntry> entries_;
    u32 next_decal_id_ = 0;
};

} // namespace korvalin
