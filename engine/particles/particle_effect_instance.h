// ParticleEffectInstance: one running particle effect on the render side. It holds one
// ParticleStorage per component of its "particles" resource, the effect's pose, time, random seed
// and variables, and steps them: every component's UPDATE program over its live particles, then
// the commands those programs left, in order: spawns run a component's SPAWN program over new
// slots while the effect spawns, the other commands become query records for the World in the
// shared ParticleWorldExchange.
//
// Ownership: made by its render-side particle world from its allocator, which the instance keeps
// and frees everything with; the resource, exchange and collision cache are the world's and must
// outlive it. Given a render setup, the instance makes a BillboardVisualizer for every billboard
// record, a ParticleLightVisualizer for every light record and a ParticleMeshVisualizer for every
// mesh record; the billboards' render resources are released by release_resources, every
// visualizer's memory by destroy.
// Threads: step and simulate_ahead run on one "particle_world_job" worker at a time per
// instance, everything else on the render thread; the exchange's query list is appended under its
// lock. Failure: create gives null without memory; commands naming a component the effect lacks
// are dropped, as are spawns once the effect has stopped spawning and spawns past capacity.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "foundation/running_clock.h"

namespace korvalin {

class BillboardVisualizer;
class ParticleLightList;
class ParticleLightVisualizer;
class ParticleMeshVisualizer;
class ParticleCollisionCache;
class RenderResourceContext;
class ShaderManager;
struct ParticleMaterialMap;
struct ParticleRaycastResult;
struct ParticleStorage;
struct ParticleWorldExchange;
struct RenderParticleMeshMaterials;

// What an instance needs to draw: the context its visualizers' render resources are made in, the
// effect's materials (may be null), the shaders of the built-in billboard material, and the
// particle world's mesh material clones that mesh visualizers look their mesh up in (null: they
// draw nothing).
struct ParticleRenderSetup {
    RenderResourceContext* context;
    const ParticleMaterialMap* materials;
    ShaderManager* shaders;
    const PodArray<RenderParticleMeshMaterials*>* mesh_materials = nullptr;
};

struct alignas(16) ParticleEffectInstance {
    Allocator* allocator;
    const void* resource; // the effect's "particles" data
    Matrix4x4 pose;
    Vector3 velocity; // (0, 0, 0), handed to the UPDATE programs
    u32 id;
    PodArray<ParticleStorage*> storages; // one per component, in component order
    RunningClock time;                   // seconds since creation
    u32 seed;
    u32 live_particles; // over all components after the last step
    bool spawning;
    ParticleWorldExchange* exchange;
    PodArray<f32> variables; // three f32 per variable
    // World matrices of the nodes of the unit the effect follows; null when not linked.
    const Matrix4x4* linked_node_matrices;
    u32 linked_node_count;
    f32 bounds_min[4]; // over every component; min above max when nothing has a place
    f32 bounds_max[4];
    ParticleCollisionCache* collision_cache;
    u64 resource_name;                         // IdHash64
    PodArray<BillboardVisualizer*> billboards; // in component and record order
    const ParticleMaterialMap* materials;      // the effect's; null when it has none
    PodArray<ParticleLightVisualizer*> lights; // in component and record order
    PodArray<ParticleMeshVisualizer*> meshes;  // in component and record order

    ParticleEffectInstance(Allocator& allocator, const void* resource, const Matrix4x4& pose,
                           u32 id, ParticleWorldExchange* exchange,
                           ParticleCollisionCache* collision_cache, u64 resource_name);

    // resource is validated effect data. Draws the seed from the engine-wide generator when the
    // effect asks for one. Without a render setup the instance draws nothing (it only simulates).
    // Null when memory cannot be had.
    static ParticleEffectInstance*
    create(Allocator& allocator, const void* resource, const Matrix4x4& pose, u32 id,
           ParticleWorldExchange& exchange, ParticleCollisionCache* collision_cache,
           u64 resource_name, const ParticleRenderSetup* render = nullptr);
    // Frees the visualizers, the storages, the variables and the instance; null is ignored. The
    // render resources must have been released.
    static void destroy(ParticleEffectInstance* instance);
    // Each billboard releases its render resources into context.
    void release_resources(RenderResourceContext& context);
    // Each light visualizer appends a light per particle it keeps, at the effect's time over its
    // duration; false when the list ran out of memory (the lights before stay).
    bool add_lights(ParticleLightList& list);

    // One simulation step of dt seconds.
    void step(f32 dt);
    // Catches up on seconds of play at once: at most 50 steps, the time past 10 s skipped
    // unsimulated. A negative or non-finite time does nothing.
    void simulate_ahead(f32 seconds);
    bool is_finished() const { return !spawning && live_particles == 0; }
    // The effect's time over its duration, in [0, 1].
    f32 normalized_time() const;
    // An index outside the effect's variables (no_particle_variable from a failed lookup
    // included) changes nothing.
    void set_variable(u32 index, const Vector3& value);

    // Runs the commands the UPDATE programs left this step, in order.
    void execute_commands(const u8* commands, u32 size);

    // The World's answers to this instance's queries, applied on the render thread outside the
    // job. A raycast answer addresses the slot that asked frames ago, whatever lives there now; an
    // instance that has not stepped yet (time 0) takes none. Answers naming a component the effect
    // lacks, a slot at or past the component's capacity, or (vector fields) an offset that starts
    // no 16-byte channel are dropped: the message bytes are not trusted to fit the storage.
    void write_raycast_result(u32 component, u32 particle, const ParticleRaycastResult& result);
    // min(n, live count) 16-byte results into the channel at channel_offset, from particle 0 on.
    void write_vector_field_result(u32 component, u32 channel_offset, u32 n, const void* results);

private:
    // One visualizer per visualizer record; false when one cannot be made (those made stay in
    // their lists for the caller to release).
    bool create_visualizers(const ParticleRenderSetup& render);
};

} // namespace korvalin
