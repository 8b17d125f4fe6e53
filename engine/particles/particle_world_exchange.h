// ParticleWorldExchange: what a world's two particle sides share. The render side leaves the
// queries its effects' programs raise, the ids of effects it has ended and the effects it wants
// created again; the game side takes all three once per frame (ParticleWorld::take_queries).
//
// Made by the game-side ParticleWorld with its own allocator "particle_world_render_owned" (itself
// from the default allocator) and freed by destroy_particle_world_exchange: by the game side when
// no render side was ever given it, else by the render side when it goes.
//
// Threads: the render thread and its "particle_world_job" tasks append, the main thread takes;
// each list has its own lock, and no one holds two at once. Failure: an append that cannot get
// memory is dropped (a query goes unanswered, an id stays playing, a re-create does not happen).
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "foundation/threads/mutex.h"

namespace korvalin {

struct ParticleRecreateRequest {
    u32 id;
    u64 name; // IdHash64 of the "particles" resource
    Matrix4x4 pose;
};

struct ParticleWorldExchange {
    explicit ParticleWorldExchange(Allocator& allocator)
        : allocator(&allocator), queries(allocator), dead_ids(allocator),
          recreate_requests(allocator) {}

    // Render side: one query record {u32 payload size, u32 tag, payload}, packed.
    void add_query(u32 tag, const void* payload, u32 payload_size);
    // One record whose payload is head then tail, as if they were one block.
    void add_query(u32 tag, const void* head, u32 head_size, const void* tail, u32 tail_size);
    void add_dead_id(u32 id);
    void add_recreate_request(const ParticleRecreateRequest& request);

    Allocator* allocator;
    PodArray<u8> queries;
    Mutex query_lock;
    PodArray<u32> dead_ids;
    Mutex dead_id_lock;
    PodArray<ParticleRecreateRequest> recreate_requests;
    Mutex recreate_lock;
};

// Null when memory cannot be had.
ParticleWorldExchange* make_particle_world_exchange();
// Frees the exchange and its allocator; null is ignored.
void destroy_particle_world_exchange(ParticleWorldExchange* exchange);

} // namespace korvalin
