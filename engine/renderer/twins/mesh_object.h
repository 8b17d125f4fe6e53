// MeshObject: the game side of one unit mesh, placed by a node of its unit's scene graph. It owns
// a clone of every material its geometry names, its culling and activity bits, its shader pass
// flags, and sends every change to its render-side twin (RenderMeshObject) as a message.
//
// Messages: kinds, bodies and the buffer each goes to in mesh_messages.h.
//
// Owned by its unit, in the unit's allocator, which also holds the material clones; main thread
// only. The geometry, skin and scene graph are the unit resource's and the unit's and outlive
// the object. Failure: a material name absent from the unit's materials is a warning or an
// error by the application's "missing_material" setting: a warning draws the unit's first
// material with the fallback shader, an error leaves the material null, and its batches are
// skipped wherever they would be used. Without a twin (no handle or no stream) nothing is sent.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "foundation/math/node_poses.h"
#include "renderer/core/state_reflection_writer.h"
#include "renderer/resources/mesh_data.h"
#include "renderer/twins/mesh_messages.h"
#include "script/script_handle.h"

namespace korvalin {

class Material;
class MaterialManager;

// What a unit's mesh template says of its mesh.
struct MeshDescription {
    u32 flags = 0; // culling flags
    u32 name = 0;  // IdHash32
    u32 node = 0;
    const MeshData* geometry = nullptr;
    const SkinData* skin = nullptr; // null: not skinned
    u64 shader_pass_flags = 0;
    u32 word = 0;
};

class MeshObject {
public:
    static constexpr u32 type_tag = 0x167E7974;

    // world_poses is the scene graph's array of node world matrices. materials is the unit's
    // material resource (null: none); unit_name only names the unit in messages.
    MeshObject(Allocator& allocator, const MeshDescription& description,
               const Matrix4x4* world_poses, const MaterialManager* materials, u64 unit_name);
    ~MeshObject();
    MeshObject(const MeshObject&) = delete;
    MeshObject& operator=(const MeshObject&) = delete;

    const MeshData& geometry() const { return *geometry_; }
    const SkinData* skin() const { return skin_; }
    u32 node() const { return node_; }
    const Matrix4x4& world_pose() const { return world_poses_[node_]; }

    // Releases and frees every material clone.
    void release_materials();
    // Releases the clones and clones each material the geometry names from unit_materials (may
    // be null) again, as the constructor does. Nothing is sent: the owner registers the new
    // clones and then calls post_materials.
    void set_materials(const MaterialManager* unit_materials, u64 unit_name);

    // Sets (visible) or clears the mask's bits of the activity bits.
    void set_visibility_flags(bool visible, u8 mask);
    void set_shader_pass_flags(u64 flags);
    // The materials' render handles, after the unit changed its materials.
    void post_materials();
    void set_variation(u32 variation);
    void post_add_baked_lighting(u32 resource_handle);
    void post_remove_baked_lighting(u32 resource_handle);
    // The value goes into sort-key bits 3 and up; only its low 16 bits fit there.
    void set_explicit_sort_value(u32 value);
    // A property path's words 2 to 5: when property is "materials", writes value into the
    // variable of every material clone named material: the whole scalar when component is 0,
    // else the element "x", "y", "z" or "w" names (any other word names none, which writes
    // nothing on the render side).
    void set_material_property(u32 property, u32 material, u32 variable, u32 component, f32 value);

    u32 tag = type_tag;
    u32 script_handle = no_script_handle; // script_handle.h: right after the tag
    ReflectionLink link;
    Allocator* allocator;
    u32 flags;                  // culling flags
    u8 visibility_flags = 0xFF; // activity bits: 1 scene set, 2 shadow casters, 4 occluders
    u64 shader_pass_flags;
    u32 word;
    u32 name;                   // IdHash32
    Array<Material*> materials; // by the geometry's material index; null: missing
    // The unit's scene graph and, for the scene-node script accessors, the placing world's
    // interface to it (a RenderObjectsWorld of the render-objects library, which sits above this
    // one); both set by the unit and outliving the mesh, null for a mesh no world placed.
    NodePoses* scene_graph = nullptr;
    void* placed_by = nullptr;
    // The render handle of that scene graph, which decals on the mesh hang on; set by the unit.
    u32 scene_graph_handle = 0xFFFFFFFFu;

private:
    bool has_twin() const;
    template <class Body>
    void post(u32 buffer, u32 kind, const Body& body, const void* tail = nullptr,
              u32 tail_size = 0);

    const MeshData* geometry_;
    const SkinData* skin_;
    const Matrix4x4* world_poses_;
    u32 node_;
};

// Keeps the low 16 bits of an explicit sort value, shifted to sort-key bit 3: a larger value
// would spill into the instanced bit and batch the draw with others.
constexpr u64 mesh_sort_bits(u32 value) {
    return u64(value & 0xFFFFu) << 3;
}

} // namespace korvalin
