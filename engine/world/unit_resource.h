// MeshGeometry: the loaded "unit" resource, the compiled description of one kind of game object:
// meshes with their vertex and index data, skins, the authored scene graph, the templates of its
// components (meshes, cameras, lights, LOD objects, terrains, actors, joints, movers, vehicles),
// its flow graph, its initial script data and a few named tables. Every unit is built from one
// and points to it for its whole life. Also the type's callbacks, which the application registers
// with the resource manager with the address where it keeps its PhysicsSdk as the user pointer.
//
// Ownership: every record and array comes from the proxy "MeshGeometry" over the type's
// allocator; the PhysicsData comes from a "physics_data" allocator at 128-byte alignment, so
// physics can read it in place. The scene graph's nodes come from the default allocator.
//
// Threads: load (and MeshGeometry::read) runs on the resource loader thread and touches only the
// new geometry, its allocator and the render context; everything else runs on the main thread.
//
// Failure: the body is outside input and nothing in it is trusted. A body that is cut short,
// holds counts larger than its bytes, names records that are not there or breaks a table's rules
// is refused: the load logs "Resource damaged: NAME.unit ..." and gives null, so the resource is
// missing and lookups fall back to the type's default. A load without memory gives null too.
#pragma once

#include "foundation/memory/proxy_allocator.h"
#include "foundation/script_data_store.h"
#include "physics/unit_actor_template.h"
#include "render_objects/light_settings.h"
#include "renderer/resources/mesh_data.h"
#include "resource/resource_type_of.h"
#include "world/scene_graph.h"

namespace korvalin {

class Camera;
class InputArchive;
class PhysicsSdk;
class RenderResourceContext;
class ResourceManager;
struct EntryProperties;
struct TerrainData;
struct VehicleDescription;

// "physics_data": an allocation made while the allocator holds nothing is aligned to at least 128
// bytes, so that physics can read the PhysicsData in place; later ones keep the alignment asked.
// It counts the bytes it holds.
class PhysicsDataAllocator final : public Allocator {
public:
    static constexpr u32 first_alignment = 128;

    explicit PhysicsDataAllocator(Allocator& backing);
    ~PhysicsDataAllocator() override;

    AllocResult allocate(u64 size, u32 alignment) override;
    u64 deallocate(void* pointer) override;
    u64 allocated_size(void* pointer) override;
    bool is_thread_safe() const override;
    u64 total_allocated() override;
    void backing_allocators(Array<Allocator*>& out) override;

private:
    Allocator* backing_;
    u64 bytes_ = 0;
};

struct MeshTemplate {
    static constexpr u32 script_tag = 0x167E7974;

    explicit MeshTemplate(Allocator& allocator) : allocator(&allocator), materials(allocator) {}

    u32 tag = script_tag;
    i32 render_handle = -1;
    void* render_world = nullptr;
    Allocator* allocator;
    u32 flags = 0;
    u32 name = 0; // IdHash32
    u32 node = 0;
    MeshData* geometry = nullptr;
    SkinData* skin = nullptr; // null: none
    // The material instances of a unit's copy; empty in the resource.
    Array<void*> materials;
};

struct LightTemplate {
    static constexpr u32 script_tag = 0x9914A0CE;

    u32 tag = script_tag;
    i32 render_handle = -1;
    u32 node = 0;
    LightSettings settings = {{1, 1, 1}, 1, 0, 8, 2, 0, 3.1415f, 2, 0, light_omni, 0};
    u32 name = 0; // IdHash32
    void* owner = nullptr;
};

struct LodStep {
    explicit LodStep(Allocator& allocator) : meshes(allocator) {}

    u32 words[2] = {};
    PodArray<u32> meshes; // indices of the unit's meshes
};

struct LodTemplate {
    explicit LodTemplate(Allocator& allocator) : steps(allocator) {}

    Array<LodStep> steps;
    u32 orientation_node = 0;
    BoundingVolume bounds = {};
    u32 further_word = 0;
    u32 name = 0; // IdHash32
};

// Sorted by name where the engine searches by name.
struct NodeGroup {
    explicit NodeGroup(Allocator& allocator) : indices(allocator) {}

    u32 name = 0; // IdHash32
    PodArray<u32> indices;
};

struct NamePair {
    explicit NamePair(Allocator& allocator) : first(allocator), second(allocator) {}

    u32 id = 0;
    String first;
    String second;
};

class MeshGeometry {
public:
    explicit MeshGeometry(Allocator& allocator);
    ~MeshGeometry();
    MeshGeometry(const MeshGeometry&) = delete;
    MeshGeometry& operator=(const MeshGeometry&) = delete;

    // Reads a body; false (logged under the name) when it is refused, and the geometry then holds
    // whatever it read, for the destructor to free.
    bool read(InputArchive& archive, const char* name);

    void create_render_resources(RenderResourceContext* context);
    void release_render_resources(RenderResourceContext* context);
    void create_physics_meshes(PhysicsSdk& physics);
    void release_physics_meshes(PhysicsSdk& physics);
    // Points each mesh named by the mesh extra data at its block (the pairs were checked at load).
    void attach_mesh_extra_data();

    Allocator* allocator;
    ProxyAllocator proxy;
    u64 name = 0; // IdHash64
    Array<MeshData*> meshes;
    Array<SkinData*> skins;
    Array<LodTemplate*> lod_templates;
    Array<TerrainData*> terrain_templates;
    u64 default_material = 0; // IdHash64 of a "material" resource
    PodArray<u8> mesh_extra_data;
    PodArray<u8> simple_animation_data;
    Array<NodeGroup> simple_animation_groups;
    Array<UnitActorTemplate*> actor_templates;
    Array<JointTemplate> joint_templates;
    Array<MoverTemplate> mover_templates;
    PhysicsDataAllocator discarded_physics_allocator;
    PodArray<u8> discarded_physics;
    PhysicsDataAllocator physics_data_allocator;
    PodArray<u8> physics_data;
    PodArray<u8> extra;
    Array<NamePair> name_pairs;
    u8 has_bones = 0;
    String state_machine; // empty: none
    Array<NodeGroup> visibility_groups;
    PodArray<u8> flow_data; // the graph's bytes, then its slot table
    PodArray<u8> flow_instance_template;
    bool flow_prepared = false;
    SceneGraph scene_graph;
    Array<MeshTemplate*> mesh_templates;
    ScriptDataStore script_data;
    Array<Camera*> cameras;
    Array<LightTemplate*> lights;
    Array<VehicleDescription*> vehicle_templates;
};

template <> struct ResourceTypeOf<MeshGeometry> { static constexpr const char* name = "unit"; };

// Binary search of a group table sorted by name; null when absent.
const NodeGroup* find_node_group(const Array<NodeGroup>& groups, u32 name);

// The type's callbacks; user is the PhysicsSdk** where the application keeps its SDK (the SDK may
// be null: bring-in then makes no physics meshes).
// The last mesh of that name in a loaded unit resource; null when it has none (a FindUnitMesh).
const MeshData* find_unit_resource_mesh(const void* unit_resource, u32 mesh_name);

void* load_unit_resource(void* user, const u64* name, InputArchive& archive, Allocator& allocator,
                         RenderResourceContext* context, const EntryProperties* properties);
void unload_unit_resource(void* user, void* data, Allocator& allocator,
                          RenderResourceContext* context);
void bring_in_unit_resource(void* user, void* data);
void bring_out_unit_resource(void* user, void* data);
void online_unit_resource(void* user, void* data, ResourceManager* resources);

} // namespace korvalin
