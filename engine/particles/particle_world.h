// ParticleWorld: the game side of one world's particle effects. It hands out effect ids, clones
// the materials each effect draws with (registered as render objects), keeps the clones of the
// meshes that mesh visualizers draw, turns every request into a message of the world's
// state-reflection stream for its render-side twin, and takes back what the render side leaves in
// the shared ParticleWorldExchange: queries for the World, ended effects, effects to re-create.
//
// An effect counts as playing from create until the render side has reported it ended and
// take_queries has run. Every request is one message (particles/particle_messages.h), in the buffer
// its kind names there: the create buffer for what must be in place before the frame's updates,
// update buffer 0 for what follows an effect during the frame, the destroy buffer for endings.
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
#include "particles/particle_messages.h"
#include "renderer/core/state_reflection_writer.h"

namespace korvalin {

class JobDispatcher;
class Material;
class RenderParticleWorld;
class ResourceManager;
struct MeshData;
struct ParticleWorldExchange;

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
    // The buffer of the current stream; null when nothing is sent.
    CommandBuffer* target(Buffer buffer) const;
    // Posts one message of that kind, its tail copied after the body.
    template <class Body>
    void post(Buffer buffer, u32 kind, const Body& body, const void* tail = nullptr,
              u32 tail_size = 0, u32 alignment = reflection_payload_alignment);
    // Posts one message whose tail the caller fills in place (zeroed until then); the tail, or
    // null when nothing is sent.
    template <class Body>
    u8* post_in_place(Buffer buffer, u32 kind, const Body& body, u32 tail_size,
                      u32 alignment = reflection_payload_alignment);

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
