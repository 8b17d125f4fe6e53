// RenderParticleWorldImpl: the render side of one World's particle effects. It keeps every live
// effect instance, applies the particle messages of the state-reflection stream, follows linked
// units, steps all live instances once per frame in "particle_world_job" tasks, and hands the
// render world the effects' culling records, then draws the visible ones it is handed back (an
// instance made without a resource context only simulates). An instance that is destroyed or has
// finished leaves the live list in one update (its render resources released in that frame's
// context) and is freed at the start of the next, which is when its id is reported dead through
// the exchange.
//
// Ownership: made by make_render_particle_world (particles/particle_world.h) in the render
// world's allocator; its own allocator "render_particle_world" holds everything else. It owns the
// exchange it was given and destroys it last. Threads: render thread; instances step on the job's
// workers, each instance and its record touched by one task; render runs in the render world's
// render jobs, each visible effect drawn by one job per view. Failure: messages naming an id
// without a live instance do nothing; an instance, link or record that cannot get memory is left
// out (the effect plays nothing, or stays where it was); a height-grid answer whose grid no live
// instance holds any more is dropped.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/hash_map.h"
#include "foundation/containers/hash_set.h"
#include "foundation/math/matrix.h"
#include "foundation/math/vector3.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/threads/job_decl.h"
#include "particles/particle_light_visualizer.h"
#include "renderer/twins/render_particle_world.h"

namespace korvalin {

class JobDispatcher;
class ParticleCollisionCache;
class RenderMaterial;
struct ParticleMaterialMap;
struct ParticleWorldExchange;

// An effect following a node of a unit's scene graph, from a LINK message.
struct ParticleLink {
    u32 effect_id;
    u32 node;
    u32 unit_handle;
    RenderObject* unit; // the unit's render scene graph; null when it had none
    Matrix4x4 local_pose;
    u32 policy; // ParticleLinkPolicy
};

// One SET_VARIABLE of a frame; next is the index of the same id's previous write, -1 for none.
struct PendingVariableWrite {
    u32 index;
    Vector3 value;
    i32 next;
};

// The mesh and material clones a mesh visualizer draws, from a MESH_MATERIALS message.
struct RenderParticleMeshMaterials {
    explicit RenderParticleMeshMaterials(Allocator& allocator) : materials(allocator) {}
    u64 unit;
    u32 mesh;
    u64 material;
    const void* mesh_data;
    PodArray<RenderMaterial*> materials;
};

class RenderParticleWorldImpl final : public RenderParticleWorld {
public:
    RenderParticleWorldImpl(JobDispatcher* jobs, ParticleWorldExchange* exchange);
    ~RenderParticleWorldImpl() override;

    // False when the world could not get what it needs to run (make_render_particle_world then
    // deletes it).
    bool valid() const { return collision_cache_ != nullptr; }
    // Leaves the exchange to the game side, for a world that is deleted before it was handed over.
    void disown_exchange() { exchange_ = nullptr; }

    void release_resources(RenderResourceContext* context) override;
    void set_render_world(RenderWorld* world) override { render_world_ = world; }
    ParticleLinkSlot* resolve_slot(u32 kind, u8* payload) override;
    void handle_message(u32 kind, const u8* payload, RenderResourceContext* context) override;
    void update(f32 dt, RenderResourceContext* context) override;
    void object_destroyed(u32 scene_graph, RenderResourceContext* context) override;
    void set_pose(u32 id, const Matrix4x4& pose);

    ParticleCullables cullables() const override { return {records_.data(), records_.size()}; }
    ParticleCullables shadow_cullables() const override {
        return {shadow_records_.data(), shadow_records_.size()};
    }
    ParticleCullables light_cullables() const override {
        return {light_records_.data(), light_records_.size()};
    }
    const RenderLight* lights() const override { return lights_.data(); }
    u32 light_count() const { return lights_.size(); }
    ParticleEffectInstance* const* instances() const override { return live_.data(); }
    u32 live_count() const { return live_.size(); }
    u32 dying_count() const { return dying_.size(); }
    u32 link_count() const { return links_.size(); }
    // Null when the id has no map.
    const ParticleMaterialMap* materials(u32 id) const;
    const PodArray<RenderParticleMeshMaterials*>& mesh_materials() const { return mesh_materials_; }

    void render(ParticleEffectInstance& instance, RenderContext& context,
                const RenderCamera& camera, const RenderCamera& view,
                const ParticleDrawArguments& arguments, u64 sort_key_bits, bool shadow) override;

private:
    void create_instance(const u8* payload, RenderResourceContext* context);
    void resource_changed(const void* old_data, u64 name, RenderResourceContext* context);
    void set_materials(const u8* payload);
    void set_mesh_materials(const u8* payload);
    void add_link(const u8* payload);
    void add_variable_write(const u8* payload);
    void apply_height_grid(const u8* payload);
    // The live instance with the id, the last when several share it; null when none.
    ParticleEffectInstance* find_live(u32 id) const;
    void resolve_links();
    // Moves the live instance at index out (the last one into its place) and releases its render
    // resources; the caller decides where it goes.
    ParticleEffectInstance* take_live(u32 index, RenderResourceContext* context);
    void destroy_instance(ParticleEffectInstance* instance);
    void release_mesh_materials(RenderParticleMeshMaterials* record);
    // One culling record per light of the frame, indexed like the lights.
    void make_light_records();
    static void step_batch(const JobDecl* slice);

    ProxyAllocator allocator_;
    PodArray<ParticleEffectInstance*> live_;
    PodArray<CullEntry> records_;
    PodArray<CullEntry> shadow_records_;
    PodArray<CullEntry> light_records_;
    ParticleLightList lights_;
    PodArray<ParticleEffectInstance*> dying_;
    HashSet<u32> destroy_requests_;
    HashSet<u32> stop_requests_;
    HashMap<u32, Matrix4x4> pending_poses_;
    HashSet<u32> recreating_;
    JobDispatcher* jobs_;
    JobDecl job_;
    PodArray<ParticleLink> links_;
    HashSet<RenderObject*> destroyed_objects_;
    PodArray<PendingVariableWrite> variable_writes_;
    HashMap<u32, i32> variable_heads_;
    RenderWorld* render_world_ = nullptr;
    ParticleWorldExchange* exchange_;
    HashMap<u32, ParticleMaterialMap*> effect_materials_;
    ParticleCollisionCache* collision_cache_;
    PodArray<RenderParticleMeshMaterials*> mesh_materials_;
};

} // namespace korvalin
