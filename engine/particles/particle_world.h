// ParticleWorld: the game side of one world's particle effects: it numbers effects, sends their
// commands to its render-side twin and collects the queries the effects' programs leave for the
// World to answer.
//
// Made by make_particle_world for a World, which registers it with its writer at once and
// destroys it through its virtual destructor after posting its twin's destroy; main thread only.
// Null when its memory cannot be had.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/vector3.h"
#include "foundation/memory/allocator.h"
#include "renderer/state_reflection_writer.h"

namespace korvalin {

class JobDispatcher;
class RenderParticleWorld;
class ResourceManager;
class SceneGraph;
struct Matrix4x4;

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

// Stands in until particles are built: no effect plays (none can be started), so a unit going
// away has none to end, no query is left for the World and answers go nowhere.
class ParticleWorld {
public:
    ParticleWorld();
    virtual ~ParticleWorld();
    ParticleWorld(const ParticleWorld&) = delete;
    ParticleWorld& operator=(const ParticleWorld&) = delete;

    // Starts the effect of the "particles" resource of that name at a world pose; its id, or -1
    // when it cannot play.
    virtual i32 create_effect(u64 name, const Matrix4x4& pose);
    virtual void destroy_effect(i32 id);
    // The effect spawns no more particles; those alive play out.
    virtual void stop_spawning(i32 id);
    virtual void destroy_all();
    virtual void stop_spawning_all();
    // Whether the effect is still alive on the game side.
    virtual bool is_playing(u32 id);
    virtual void move_effect(u32 id, const Matrix4x4& pose);
    // The effect follows node of the unit with that scene graph at local_pose; policy says what
    // happens to it when the unit goes: 0 destroyed, 1 stops spawning, 2 unlinked.
    virtual void link_effect(u32 id, SceneGraph* scene_graph, u32 node, const Matrix4x4& local_pose,
                             u32 policy);
    // The index of the variable in the effect resource's list, 0xFFFFFFFF when it has none of
    // that name.
    virtual u32 find_variable(u64 effect_name, u32 variable_name);
    virtual void set_variable(u32 id, u32 index, const Vector3& value);
    // The unit with that scene graph is gone.
    virtual void unit_destroyed(SceneGraph* scene_graph);
    // Makes out hold exactly the query records left since the last call, which are then gone.
    virtual void take_queries(PodArray<u8>& out);
    // Answers the raycast query whose payload that is.
    virtual void post_raycast_result(const void* payload, const ParticleRaycastResult& result);
    // Answers the vector-field query whose payload that is with its n 16-byte results.
    virtual void post_vector_field_result(const void* payload, const void* results);

    ReflectionLink link;
};

ParticleWorld* make_particle_world(Allocator& allocator, ResourceManager* resources,
                                   JobDispatcher& jobs, StateReflectionWriter* writer);
// The render-side twin, made in the render world's object allocator.
RenderParticleWorld* make_render_particle_world(Allocator& allocator, ParticleWorld& world);

} // namespace korvalin
