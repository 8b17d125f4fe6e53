// What a game-side ParticleWorld and its render-side twin share: one body struct per message kind
// of the state-reflection stream, written by the ParticleWorld with write_reflection_message and
// read back with reflection_body / reflection_tail, so both sides take every field from the same
// declaration. Also the query records effects leave for the World and the answers it sends back.
//
// Each body's size is asserted beside it: the messages keep the bytes they have always had, so a
// stream holds as much as it did. Which buffer carries each kind, and what a tail holds, is said
// at the kind.
//
// Plain data: no ownership, no threads, nothing fails.
#pragma once

#include "foundation/math/matrix.h"
#include "foundation/math/vector3.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/twins/render_particle_world.h"

#include <cstddef>

namespace korvalin {

class RenderObject;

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

// The query records the effects leave for the World: {u32 payload size, u32 type, payload},
// packed without alignment.
enum ParticleQueryType : u32 {
    particle_query_debug_lines = 0x15BFF7EF,
    particle_query_raycast = 0x34A54731,
    particle_query_height_grid = 0x6B47E191,
    particle_query_vector_field = 0xDA17DF7D,
};

// A raycast query's answer: the plane normal · p = distance that the particle met.
struct ParticleRaycastResult {
    u8 hit; // 0 or 1
    u8 padding[3];
    Vector3 normal;
    f32 distance;
};
static_assert(sizeof(ParticleRaycastResult) == 20);

// The part of a raycast query its answer carries back: whose particle, and the ray, which keys
// the collision cache.
struct ParticleRaycastRay {
    u32 effect_id;
    u32 component;
    u32 particle;
    u32 zero;
    Vector3 origin;
    Vector3 direction;
};
static_assert(sizeof(ParticleRaycastRay) == 40);

// A raycast query record.
struct ParticleRaycastQuery {
    ParticleRaycastRay ray;
    u32 query_flags;
    u32 unused;
    u64 filter[2];
};
static_assert(sizeof(ParticleRaycastQuery) == 64);

// A vector-field query record; count sample positions of four f32 follow it.
struct ParticleVectorFieldQuery {
    u32 effect_id;
    u32 component;
    u32 target_channel;
    u32 field; // IdHash32 of the field's name
    f32 min[3];
    f32 max[3];
    u32 count;
};
static_assert(sizeof(ParticleVectorFieldQuery) == 44);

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

// The message bodies, after the ReflectionMessageHead. Every padding word is written as 0.
constexpr u32 particle_message_bytes(u32 body) {
    return u32(sizeof(ReflectionMessageHead)) + body;
}

// CREATE (create buffer).
struct ParticleCreateBody {
    const void* resource; // the loaded "particles" resource
    Matrix4x4 pose;
    u32 effect_id;
    u32 padding;
    u64 name;
};
static_assert(particle_message_bytes(sizeof(ParticleCreateBody)) == 96);

// RESOURCE_CHANGED (destroy buffer): every effect made from old_resource ends and is asked for
// again.
struct ParticleResourceChangedBody {
    const void* old_resource;
    u64 unused;
    u64 name;
};
static_assert(particle_message_bytes(sizeof(ParticleResourceChangedBody)) == 32);

// DESTROY (destroy buffer), STOP_SPAWNING (create buffer).
struct ParticleIdBody {
    u32 effect_id;
};
static_assert(particle_message_bytes(sizeof(ParticleIdBody)) == 12);

// MOVE (create buffer).
struct ParticleMoveBody {
    u32 effect_id;
    Matrix4x4 pose;
};
static_assert(particle_message_bytes(sizeof(ParticleMoveBody)) == 76);

// LINK (update buffer 0); policy is a ParticleLinkPolicy.
struct ParticleLinkBody {
    u32 effect_id;
    u32 padding;
    ParticleLinkSlot slot;
    Matrix4x4 local_pose;
    u32 policy;
    u32 padding_end;
};
static_assert(particle_message_bytes(sizeof(ParticleLinkBody)) == 104);

// MATERIALS (create buffer): count bindings follow, sorted by name.
struct ParticleMaterialsBody {
    u32 effect_id;
    u32 count;
};
static_assert(particle_message_bytes(sizeof(ParticleMaterialsBody)) == 16);

struct ParticleMaterialBinding {
    u32 name;   // IdHash32 of the material
    u32 handle; // the clone's render handle
};
static_assert(sizeof(ParticleMaterialBinding) == 8);

// SET_VARIABLE (update buffer 0).
struct ParticleSetVariableBody {
    u32 effect_id;
    u32 index;
    Vector3 value;
};
static_assert(particle_message_bytes(sizeof(ParticleSetVariableBody)) == 28);

// SIMULATE_AHEAD (update buffer 0).
struct ParticleSimulateAheadBody {
    u32 effect_id;
    f32 seconds;
};
static_assert(particle_message_bytes(sizeof(ParticleSimulateAheadBody)) == 16);

// RAYCAST_RESULT (update buffer 0).
struct ParticleRaycastResultBody {
    ParticleRaycastRay ray;
    ParticleRaycastResult result;
};
static_assert(particle_message_bytes(sizeof(ParticleRaycastResultBody)) == 68);

// VECTOR_FIELD_RESULT (update buffer 0, payload aligned to 16): count results of 16 bytes follow,
// then 16 bytes nobody reads.
struct ParticleVectorFieldResultBody {
    u32 effect_id;
    u32 component;
    u32 count;
    u32 target_channel;
    u32 padding[2];
};
static_assert(particle_message_bytes(sizeof(ParticleVectorFieldResultBody)) == 32);
constexpr u32 particle_vector_field_alignment = 16;
constexpr u32 particle_vector_field_unused_bytes = 16;

// MESH_MATERIALS (create buffer): count u32 clone render handles follow, one per material slot of
// the mesh. Packed to 4 so the handles follow the count without a gap.
#pragma pack(push, 4)
struct ParticleMeshMaterialsBody {
    u64 unit;
    u32 mesh;
    u32 padding;
    u64 material;
    const void* mesh_data; // the unit's MeshData
    u32 count;
};
#pragma pack(pop)
static_assert(particle_message_bytes(sizeof(ParticleMeshMaterialsBody)) == 44);

// HEIGHT_GRID_RESULT (update buffer 0): the query whole, then n x n f32 heights row by row.
using ParticleHeightGridBody = HeightGridQuery;

} // namespace korvalin
