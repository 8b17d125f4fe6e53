// ParticleWorld: the game side of one world's particle effects. It hands out effect ids, clones
// the materials each effect draws with (registered as render objects), keeps the clones of the
// meshes that mesh visualizers draw, turns every request into a message of the world's
// state-reflection stream for its render-side twin, and takes back what the render side leaves in
// the shared ParticleWorldExchange: queries for the World, ended effects, effects to re-create.
//
// An effect counts as playing from create until the render side has reported it ended and
// take_queries has run. Messages (kind: payload after the receiver type id and render handle):
//   0 CREATE (create buffer): u64 resource data, Matrix4x4 pose, u32 id, 4 padding, u64 name
//   1 RESOURCE_CHANGED (destroy): u64 old data, u64 unused, u64 name
//   2 DESTROY (destroy): u32 id                3 MOVE (create): u32 id, Matrix4x4 pose
//   4 LINK (update 0): u32 id, 4 padding, u32 node, u32 unit render handle, 8-byte slot the render
//     side fills, Matrix4x4 local pose, u32 policy
//   5 MATERIALS (create): u32 id, u32 n, n {u32 material name, u32 clone render handle}
//   6 STOP_SPAWNING (create): u32 id           7 SET_VARIABLE (update 0): u32 id, u32 index,
//   Vector3 8 SIMULATE_AHEAD (update 0): u32 id, f32 seconds 9 RAYCAST_RESULT (update 0): the query
//   payload's first 40 bytes, ParticleRaycastResult 10 VECTOR_FIELD_RESULT (update 0, 16-byte
//   aligned): u32 id, u32 component, u32 n, u32 channel,
//     8 padding, n 16-byte results, 16 bytes unused
//   11 MESH_MATERIALS (create): u64 unit, u32 mesh, 4 padding, u64 material resource, u64 mesh
//     pointer, u32 n, n u32 clone render handles
//   12 HEIGHT_GRID_RESULT (update 0): the HeightGridQuery, n x n f32 heights row by row
//
// Made by make_particle_world for a World, which registers it with its writer at once (link) and
// destroys it through its virtual destructor after posting its twin's destroy. Main thread only.
// Failure: an effect whose "particles" resource is absent or was refused gets an id that plays
// nothing (logged once per resource). A mesh visualizer whose unit lacks the mesh, or whose mesh
// has a material slot the material resource lacks, gets no mesh clones (logged). The operations
// that address an id do not check it; the render side ignores ids it does not know. Memory that
// cannot be had drops what needed it.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/hash_map.h"
#include "foundation/containers/hash_set.h"
#include "foundation/math/matrix.h"
#include "foundation/math/vector3.h"
#include "foundation/memory/proxy_allocator.h"
#include "renderer/state_reflection_writer.h"

namespace korvalin {

class JobDispatcher;
class Material;
class RenderParticleWorld;
class ResourceManager;
struct MeshData;
struct ParticleWorldExchange;

// A raycast query's answer: the plane normal · p = distance that the particle met; 20 bytes as
// the answer message carries it.
struct ParticleRaycastResult {
    u8 hit; // 0 or 1
    u8 padding[3];
    Vector3 normal;
    f32 distance;
};
static_assert(sizeof(ParticleRaycastResult) == 20);

// The query records the effects leave for the World: {u32 payload size, u32 type, payload},
// packed without alignment.
enum ParticleQueryType : u32 {
    particle_query_debug_lines = 0x15BFF7EF,
    particle_query_raycast = 0x34A54731,
    particle_query_height_grid = 0x6B47E191,
    particle_query_vector_field = 0xDA17DF7D,
};

enum ParticleMessage : u32 {
    particle_create = 0,
    particle_resource_changed = 1,
    particle_destroy = 2,
    particle_move = 3,
    particle_link = 4,
    particle_materials = 5,
    particle_stop_spawning = 6,
    particle_set_variable = 7,
    particle_simulate_ahead = 8,
    particle_raycast_result = 9,
    particle_vector_field_result = 10,
    particle_mesh_materials = 11,
    particle_height_grid_result = 12,
};

// A height-grid query: which grid of which effect, and where its cells lie. The World fills a grid
// of its own from it and answers with HEIGHT_GRID_RESULT; the render side copies the heights into
// the effect's grid only while that effect is live and still holds a grid there, so the answer
// never writes through an address whose owner may be gone.
struct HeightGridQuery {
    u64 grid; // the grid's address in the effect's working area: compared, never read here
    f32 start_height;
    u32 effect_id;
    f32 origin_x;
    f32 origin_y;
    f32 cell_size;
    u32 n;
};
static_assert(sizeof(HeightGridQuery) == 32);

// What happens to a linked effect when its unit's render object goes away.
enum ParticleLinkPolicy : u32 {
    particle_link_destroy = 0,
    particle_link_stop = 1,
    particle_link_unlink = 2,
};

// A node of a unit: the owner word the World gives the unit's effects (0 for none) and the node.
struct ParticleNodeRef {
    u64 owner;
    u32 node;
};

// What the particle world needs to know of units, which live above it: each World installs its
// own on its particle world.
class ParticleUnitAccess {
public:
    virtual ~ParticleUnitAccess() = default;
    // The last mesh of that name in the loaded "unit" resource; null when it has none.
    virtual const MeshData* find_mesh(const void* unit_resource, u32 mesh_name) const = 0;
    // The render handle of the unit the owner word names; 0xFFFFFFFF while it has no render
    // object or is gone.
    virtual u32 render_handle(u64 owner) const = 0;
};

class ParticleWorld {
public:
    ParticleWorld(ResourceManager* resources, JobDispatcher* jobs, StateReflectionWriter* writer);
    virtual ~ParticleWorld();
    ParticleWorld(const ParticleWorld&) = delete;
    ParticleWorld& operator=(const ParticleWorld&) = delete;

    virtual void destroy_all();
    virtual void stop_spawning_all();
    // Starts the effect of the "particles" resource of that name at a world pose; its id.
    virtual u32 create(u64 name, const Matrix4x4& pose);
    // The render side ends every effect made from old_data and asks for each to be made again.
    virtual void resource_changed(u64 name, const void* old_data, u64 unused);
    // The effect stays playing until the render side reports it ended.
    virtual void destroy(u32 id);
    // The effect spawns no more particles; those alive play out.
    virtual void stop_spawning(u32 id);
    virtual bool are_playing(u32 id);
    virtual void move(u32 id, const Matrix4x4& pose);
    // The effect follows the node at local_pose; policy is a ParticleLinkPolicy.
    virtual void link(u32 id, ParticleNodeRef node, const Matrix4x4& local_pose, u32 policy);
    // The unit with that owner word is gone; the render side handles its effects.
    virtual void unit_destroyed(u64 owner);
    // The index of the variable in the effect's list; 0xFFFFFFFF when absent.
    virtual u32 find_variable(u64 name, u32 variable);
    virtual void set_variable(u32 id, u32 index, const Vector3& value);
    // Makes out hold exactly the query records left since the last call, which are then gone;
    // then forgets the ended effects and makes the effects the render side asked for again.
    virtual void take_queries(PodArray<u8>& out);
    virtual void simulate_ahead(u32 id, f32 seconds);
    // Answers the raycast query whose payload that is.
    virtual void post_raycast_result(const void* payload, const ParticleRaycastResult& result);
    // Answers the vector-field query whose payload that is with its n 16-byte results.
    virtual void post_vector_field_result(const void* payload, const void* results);
    // Answers a height-grid query with its n x n heights.
    virtual void post_height_grid_result(const HeightGridQuery& query, const f32* heights);

    // Before the first effect is made.
    void set_unit_access(const ParticleUnitAccess* access) { unit_access_ = access; }
    // The exchange for the render side, which then owns it.
    ParticleWorldExchange* hand_over_exchange();
    ParticleWorldExchange* exchange() const { return exchange_; }
    JobDispatcher* jobs() const { return jobs_; }
    // How many mesh clone records the world keeps.
    u32 mesh_material_count() const { return mesh_materials_.size(); }

    ReflectionLink reflection; // render handle and the writer's current-stream field

private:
    struct MaterialClone {
        u32 name; // IdHash32
        Material* material;
    };
    using EffectMaterialSet = PodArray<MaterialClone>;

    struct ParticleMeshMaterials {
        explicit ParticleMeshMaterials(Allocator& allocator) : clones(allocator) {}
        u32 unit_version;
        u32 material_version;
        u64 unit;
        u32 mesh;
        u64 material;
        const MeshData* mesh_data;
        PodArray<Material*> clones;
    };

    void create_with_id(u64 name, const Matrix4x4& pose, u32 id);
    void register_mesh_materials(const void* effect);
    void ensure_mesh_materials(u64 unit, u32 mesh, u64 material);
    // The clones, or null when the material resource lacks a slot's name (logged).
    ParticleMeshMaterials* make_mesh_materials(u64 unit, u32 mesh, u64 material);
    EffectMaterialSet* clone_materials(u32 id, const void* material_resource);
    void release_effect(u32 id);
    Material* clone(const Material& source);
    void release_clone(Material* clone);
    void release_set(EffectMaterialSet* set);
    void release_mesh_materials(ParticleMeshMaterials* record);
    enum Buffer : u32 { create_buffer, update_buffer, destroy_buffer };
    // The zeroed payload of a new message, its receiver words filled; null when nothing is sent.
    u8* message(Buffer buffer, u32 kind, u32 size, u32 alignment = 8);
    // A message whose payload starts with the id.
    u8* id_message(Buffer buffer, u32 kind, u32 id, u32 size);

    ProxyAllocator allocator_;
    ResourceManager* resources_;
    JobDispatcher* jobs_;
    StateReflectionWriter* writer_;
    const ParticleUnitAccess* unit_access_ = nullptr;
    u32 last_id_ = 0;
    ParticleWorldExchange* exchange_;
    bool exchange_handed_over_ = false;
    HashMap<u32, EffectMaterialSet*> effects_;
    PodArray<ParticleMeshMaterials*> mesh_materials_;
    HashSet<u64> unplayable_reported_;
};

// Allocated from allocator; null when its memory cannot be had.
ParticleWorld* make_particle_world(Allocator& allocator, ResourceManager* resources,
                                   JobDispatcher& jobs, StateReflectionWriter* writer);
// The render-side twin, made in the render world's object allocator; it takes over the exchange.
RenderParticleWorld* make_render_particle_world(Allocator& allocator, ParticleWorld& world);

} // namespace korvalin
