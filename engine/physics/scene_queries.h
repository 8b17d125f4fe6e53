// The records of a physics world's scene queries: the ray and shapes they ask about, the filter
// that says which shapes a query sees, the caller's cache, the result records they fill and the
// record of a query waiting for its callback. The queries themselves are PhysicsWorld operations
// (physics_world.h).
//
// A query sees a shape that takes queries, of an actor of the kinds its filter names, when the
// shape's query masks and the query's meet in the two-sided test of collision_filter.h, done word
// by word over the 64 bits; a query whose two masks are both 0 sees every shape of those kinds.
//
// Plain records owned by the caller; main thread. A result's arrays take the allocator they are
// given, and a query appends to them without emptying them first.
#pragma once

#include "foundation/containers/array.h"
#include "physics/actor_reference.h"
#include "physics/collision_filter.h"

namespace korvalin {

class PhysicsWorld;
namespace physx {
struct LocationHit;
}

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

// Called by PhysicsWorld::deliver_query_results with the world and the queued copy of the
// result (a RaycastResult or an OverlapResult), whose user_data is the caller's.
using QueryCallback = void (*)(PhysicsWorld* world, void* result);

enum RaycastVariant : u32 {
    raycast_variant_any = 0,
    raycast_variant_closest = 1,
    raycast_variant_all = 2,
};

struct RaycastResult {
    explicit RaycastResult(Allocator& allocator) : hits(allocator) {}

    void* user_data = nullptr;
    QueryCallback callback = nullptr; // null: answered at once, not queued
    u32 variant = 0;                  // RaycastVariant, for the debug drawing only
    i32 user_value = 0;
    bool hit = false;
    RaycastHit closest;
    PodArray<RaycastHit> hits;
};

enum OverlapShapeKind : u32 {
    overlap_sphere = 0,  // radius: the largest size
    overlap_aabb = 1,    // at row 3 of the pose, unrotated; half extents: the sizes
    overlap_oobb = 2,    // at the pose; half extents: the sizes
    overlap_capsule = 3, // along the pose's y axis; radius: the larger of x and z, half height of
                         // the straight part: y minus the radius (at least 0)
};

struct OverlapShape {
    u32 kind; // OverlapShapeKind
    Matrix4x4 pose;
    Vector3 size;
};

struct OverlapResult {
    explicit OverlapResult(Allocator& allocator) : actors(allocator) {}

    void* user_data = nullptr;
    QueryCallback callback = nullptr; // null: answered at once, not queued
    u32 kind = 0;                     // written by the query: 1 any, 0 all
    bool hit = false;
    ActorReference actor = {nullptr, -1}; // overlap_any's
    PodArray<ActorReference> actors;      // overlap_all's, each actor once
};

enum SweepShapeKind : u32 {
    sweep_sphere = 1,
    sweep_capsule = 2,
    sweep_box = 3,
};

// Bit 0 of SweepShape::flags: shapes the sweep starts in are hits at minus their depth, with the
// normal that separates the two; without it they are skipped.
inline constexpr u32 sweep_initial_overlap = 1;

struct SweepShape {
    u32 kind;             // SweepShapeKind
    Vector3 position;     // where the shape starts
    Vector3 direction;    // of unit length
    f32 distance;         // how far it moves
    bool all_hits;        // every shape's hit, or the closest
    u32 flags;            // sweep_initial_overlap
    f32 radius;           // sphere and capsule
    Quaternion rotation;  // capsule, whose axis is its local x
    f32 half_length;      // capsule: half its whole length, caps included
    Vector3 half_extents; // box
    Vector3 axes[3];      // box: its rotation, as rows
};

struct SweepResult {
    explicit SweepResult(Allocator& allocator) : hits(allocator) {}

    bool hit = false;
    PodArray<RaycastHit> hits;
};

enum PendingQueryKind : u32 {
    pending_raycast = 0,
    pending_overlap = 1,
};

// A queued query: its question and the copy of the caller's result that the query filled. The
// world owns it from its allocator until its callback has run, or until the world goes.
struct PendingQuery {
    explicit PendingQuery(Allocator& allocator) : raycast(allocator), overlap(allocator) {}

    u32 kind; // PendingQueryKind
    Ray ray;
    RaycastResult raycast;
    OverlapShape shape;
    OverlapResult overlap;
};

// A layer hit as the engine's: the fields its flags mark, and the actor of its shape when the
// flags' low byte says it names one (above 63).
RaycastHit convert_query_hit(ActorPool& pool, const physx::LocationHit& hit);

} // namespace korvalin
