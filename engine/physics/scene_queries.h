// The records of a physics world's scene queries: the ray, the filter that says which shapes a
// query sees, the caller's cache, and the hit records that ray casts fill. The queries themselves
// are PhysicsWorld operations (physics_world.h).
//
// Plain records owned by the caller. A RaycastResult's hit array takes the allocator it is given.
#pragma once

#include "foundation/containers/array.h"
#include "physics/actor_reference.h"
#include "physics/collision_filter.h"

namespace korvalin {

// direction is of unit length; length is the farthest distance that counts.
struct Ray {
    Vector3 origin;
    Vector3 direction;
    f32 length;
};

enum QueryFilterKind : u32 {
    query_statics = 1,
    query_dynamics = 2,
    query_both = 3, // and any other value
};

struct QueryFilter {
    u32 kind; // QueryFilterKind
    CollisionFilter filter;
};

// A shape the last query of its owner hit first, valid while the world releases no actor.
struct QueryCache {
    void* shape = nullptr;
    u32 released_actor_count = 0;
};

// Also a sweep's hit. Fields the query did not report stay zero; the actor stays {null, -1} when
// the hit names no shape.
struct RaycastHit {
    Vector3 position = {0, 0, 0};
    Vector3 normal = {0, 0, 0};
    f32 distance = 0.0f;
    ActorReference actor = {nullptr, -1};
};

using RaycastCallback = void (*)(void* physics_world, void* result);

struct RaycastResult {
    explicit RaycastResult(Allocator& allocator) : hits(allocator) {}

    void* user_data = nullptr;
    RaycastCallback callback = nullptr; // null: answered at once, not queued
    u32 variant = 0;                    // for the debug drawing: 0 any, 1 closest, 2 all hits
    i32 user_value = 0;
    bool hit = false;
    RaycastHit closest;
    PodArray<RaycastHit> hits;
};

} // namespace korvalin
