// PhysxWorld's scene queries: ray casts, overlaps and sweeps through the physics layer, their
// queueing for callbacks, and the delivery of what was queued.
#include "foundation/containers/hash_set.h"
#include "foundation/log.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "physics/physics_sdk.h"
#include "physics/physx_world.h"
#include "physics/pose_conversions.h"
#include "physics/query_drawing.h"
#include "physics/shape_pose.h"
#include "platform/physx/rigid_actor.h"
#include "platform/physx/scene.h"
#include "renderer/twins/line_object.h"

#include <algorithm>

namespace korvalin {

namespace {

// What a hit is asked to report. convert_query_hit copies only the fields a hit's flags mark, so a
// field left out here would stay zero in the engine's record.
constexpr physx::SceneQueryFlags located =
    physx::scene_query_impact | physx::scene_query_normal | physx::scene_query_distance;
constexpr physx::SceneQueryFlags located_with_overlaps =
    located | physx::scene_query_initial_overlap | physx::scene_query_initial_overlap_keep;

// The layer tests word by word, so the query's words hold mask_b, then mask_a: each meets the
// other mask of the shape.
physx::SceneQueryFilterData filter_data(const QueryFilter& filter) {
    const CollisionFilter& f = filter.filter;
    physx::SceneQueryFilterData data;
    // Each 64-bit mask goes low word first: a mask_b of 0x0000000500000002 gives the words 2 and
    // 5.
    data.data = {u32(f.mask_b), u32(f.mask_b >> 32), u32(f.mask_a), u32(f.mask_a >> 32)};
    if (filter.kind == query_statics)
        data.flags = physx::scene_query_filter_static;
    else if (filter.kind == query_dynamics)
        data.flags = physx::scene_query_filter_dynamic;
    return data;
}

// A quarter turn about z: a layer capsule lies along x, an overlap capsule along y.
constexpr physx::Quat x_to_y = {0.0f, 0.0f, 0.70710678f, 0.70710678f};

// A shape in the layer's terms. A kind that the switches below do not know stays a sphere of
// radius 0 at the query's position.
struct QueryGeometry {
    physx::Geometry geometry = physx::SphereGeometry{0.0f};
    physx::Transform pose;
};

// Every kind takes its position from the pose, but only the oobb and the capsule take its
// rotation; a sphere or an aabb ignores it.
QueryGeometry overlap_geometry(const OverlapShape& shape) {
    QueryGeometry g;
    const Vector3& s = shape.size;
    g.pose.p = to_px(math::row(shape.pose, 3));
    switch (shape.kind) {
    case overlap_sphere:
        g.geometry = physx::SphereGeometry{std::max({s.x, s.y, s.z})};
        break;
    case overlap_aabb:
        g.geometry = physx::BoxGeometry{to_px(s)};
        break;
    case overlap_oobb:
        g.geometry = physx::BoxGeometry{to_px(s)};
        g.pose = px_transform_from_matrix4x4(shape.pose);
        break;
    case overlap_capsule: {
        // Size (0.5, 2, 0.3) gives radius 0.5 and half height 1.5: the sizes count the caps, the
        // layer's capsule does not.
        f32 radius = std::max(s.x, s.z);
        // A capsule shorter than its width is a sphere, not one of negative length.
        g.geometry = physx::CapsuleGeometry{radius, std::max(0.0f, s.y - radius)};
        // Only the rotation is set here, as the position already is. The quarter turn brings the
        // layer's x axis onto the pose's y axis.
        g.pose.q = quaternion_multiply(px_transform_from_matrix4x4(shape.pose).q, x_to_y);
        break;
    }
    }
    return g;
}

QueryGeometry sweep_geometry(const SweepShape& shape) {
    QueryGeometry g;
    g.pose.p = to_px(shape.position);
    switch (shape.kind) {
    case sweep_sphere:
        g.geometry = physx::SphereGeometry{shape.radius};
        break;
    case sweep_capsule:
        // half_length counts the cap, the layer's half height does not: radius 0.5 and half_length
        // 1.25 give 0.75. A half_length below the radius gives 0, a sphere.
        g.geometry =
            physx::CapsuleGeometry{shape.radius, std::max(0.0f, shape.half_length - shape.radius)};
        // No quarter turn as in overlap_geometry: a sweep's capsule already lies along its local
        // x, as the layer's does.
        g.pose.q = {shape.rotation.x, shape.rotation.y, shape.rotation.z, shape.rotation.w};
        break;
    case sweep_box: {
        Matrix4x4 m = Matrix4x4::identity();
        for (int i = 0; i < 3; ++i)
            math::set_row(m, i, shape.axes[i]);
        g.geometry = physx::BoxGeometry{to_px(shape.half_extents)};
        g.pose.q = px_transform_from_matrix4x4(m).q;
        break;
    }
    }
    return g;
}

} // namespace

RaycastHit convert_query_hit(ActorPool& pool, const physx::LocationHit& hit) {
    RaycastHit out;
    if (hit.flags & physx::scene_query_impact)
        out.position = from_px(hit.impact);
    if (hit.flags & physx::scene_query_normal)
        out.normal = from_px(hit.normal);
    if (hit.flags & physx::scene_query_distance)
        out.distance = hit.distance;
    // True when bit 6 or 7 is set: 0x40 passes, 0x3F does not. The shape is tested as well, since
    // the actor is reached through it. The cast relies on user_data holding the engine's Actor.
    if ((hit.flags & 0xFF) > 63 && hit.shape)
        out.actor = make_actor_reference(pool, static_cast<Actor*>(hit.shape->actor().user_data));
    return out;
}

// Readies the cache and picks the record the query must fill: the caller's own without a callback,
// the queued copy with one. The ray casts write only through the returned reference, so a queued
// query leaves the caller's record as it was.
RaycastResult& PhysxWorld::begin_raycast(const Ray& ray, QueryCache& cache, RaycastResult& result) {
    // A shape remembered before an actor was released may no longer exist, so it is dropped
    // whenever the world's count has changed. This is done for queued and immediate queries alike.
    if (cache.released_actor_count != released_actor_count_) {
        cache.shape = nullptr;
        cache.released_actor_count = released_actor_count_;
    }
    if (!result.callback)
        return result;
    PendingQuery* pending = queue_query(pending_raycast);
    if (!pending)
        return result;
    pending->ray = ray;
    pending->raycast = result;
    return pending->raycast;
}

// Returns a record that is already in the queue and owned by the world, or null when memory runs
// out. Only kind is set; the caller fills in the question and its copy of the result.
PendingQuery* PhysxWorld::queue_query(u32 kind) {
    PendingQuery* pending = make_object<PendingQuery>(allocator_, allocator_);
    if (!pending)
        return nullptr;
    pending->kind = kind;
    u32 count = pending_queries_.size();
    pending_queries_.push_back(pending);
    // An unchanged size is how a failed push_back is noticed here.
    if (pending_queries_.size() == count) {
        // Without room in the queue the query is answered at once into the caller's record.
        delete_object(allocator_, pending);
        return nullptr;
    }
    return pending;
}

void PhysxWorld::raycast(const Ray& ray, const QueryFilter& filter, QueryCache& cache,
                         RaycastResult& result) {
    // Queued before the scene is checked, so that without a scene the callback still runs, with
    // the values the caller put in.
    RaycastResult& into = begin_raycast(ray, cache, result);
    if (!scene_)
        return;
    physx::RaycastHit hit;
    into.hit = scene_->raycast_single(to_px(ray.origin), to_px(ray.direction), ray.length, located,
                                      hit, filter_data(filter));
    if (into.hit)
        into.closest = convert_query_hit(actors_, hit);
}

void PhysxWorld::raycast_any(const Ray& ray, const QueryFilter& filter, QueryCache& cache,
                             RaycastResult& result) {
    RaycastResult& into = begin_raycast(ray, cache, result);
    if (!scene_)
        return;
    physx::SceneQueryHit hit;
    into.hit = scene_->raycast_any(to_px(ray.origin), to_px(ray.direction), ray.length, hit,
                                   filter_data(filter));
}

void PhysxWorld::raycast_all(const Ray& ray, const QueryFilter& filter, QueryCache& cache,
                             RaycastResult& result) {
    RaycastResult& into = begin_raycast(ray, cache, result);
    if (!scene_)
        return;
    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<physx::RaycastHit> buffer(temp);
    physx::SceneQueryFilterData data = filter_data(filter);
    i32 count = -1;
    // A count of -1 means the buffer was too small, so the cast is repeated with 128, 256, 512 and
    // so on. If the buffer cannot grow, the loop ends with count still -1.
    for (u32 size = 128; buffer.resize(size); size *= 2) {
        bool blocking = false;
        count = scene_->raycast_multiple(to_px(ray.origin), to_px(ray.direction), ray.length,
                                         located, buffer.data(), size, blocking, data);
        if (count != -1)
            break;
        log_info("Physics",
                 "A raycast hit more actors than the buffer could handle. Increasing the buffer "
                 "size from %d to %d and retrying.",
                 int(size), int(size * 2));
    }
    if (count < 0)
        return; // out of temporary memory: nothing to tell
    into.hit = count > 0;
    // New hits go after those already there: with 2 in the array and 3 found, they fill places 2
    // to 4. hit is set before the array grows, so it stays true even when there is no room for the
    // records.
    u32 first = into.hits.size();
    if (!into.hits.resize(first + u32(count)))
        return;
    for (i32 i = 0; i < count; ++i)
        into.hits[first + u32(i)] = convert_query_hit(actors_, buffer[u32(i)]);
}

// Does for overlaps what begin_raycast does for rays, without a cache. kind is written before the
// copy is taken, so that the caller's record and the queued one both carry it.
OverlapResult& PhysxWorld::begin_overlap(const OverlapShape& shape, OverlapResult& result,
                                         u32 kind) {
    result.kind = kind;
    if (!result.callback)
        return result;
    PendingQuery* pending = queue_query(pending_overlap);
    if (!pending)
        return result;
    pending->shape = shape;
    pending->overlap = result;
    return pending->overlap;
}

void PhysxWorld::overlap_any(const OverlapShape& shape, const QueryFilter& filter,
                             OverlapResult& result) {
    OverlapResult& into = begin_overlap(shape, result, 1);
    if (!scene_)
        return;
    QueryGeometry g = overlap_geometry(shape);
    physx::Shape* hit = nullptr;
    if (scene_->overlap_any(g.geometry, g.pose, hit, filter_data(filter))) {
        into.hit = true;
        into.actor = make_actor_reference(actors_, static_cast<Actor*>(hit->actor().user_data));
    }
}

void PhysxWorld::overlap_all(const OverlapShape& shape, const QueryFilter& filter,
                             OverlapResult& result) {
    OverlapResult& into = begin_overlap(shape, result, 0);
    if (!scene_)
        return;
    QueryGeometry g = overlap_geometry(shape);
    ScopedTempAllocator2048 temp(thread_temp_pool());
    PodArray<physx::Shape*> buffer(temp);
    physx::SceneQueryFilterData data = filter_data(filter);
    i32 count = -1;
    // Doubles as in raycast_all, from 256 places. The layer reports shapes, so an actor with
    // several of them can take several places.
    for (u32 size = 256; buffer.resize(size); size *= 2) {
        count = scene_->overlap_multiple(g.geometry, g.pose, buffer.data(), size, data);
        if (count != -1)
            break;
        log_info("Physics",
                 "An overlap hit more actors then the buffer could handle. Increasing the buffer "
                 "size from %d to %d and retrying.",
                 int(size), int(size * 2));
    }
    if (count < 0)
        return;
    into.hit = count > 0;
    // An actor once, in the order of its first shape.
    HashSet<const physx::RigidActor*, MurmurMix64> seen(temp);
    for (i32 i = 0; i < count; ++i) {
        physx::RigidActor& body = buffer[u32(i)]->actor();
        // Shapes of actors A, B, A give A and B. An actor the set cannot take is skipped too, as
        // its later shapes could not be recognised as repeats.
        if (seen.find(&body) != hash_no_entry || seen.get_or_insert(&body) == hash_no_entry)
            continue;
        into.actors.push_back(make_actor_reference(actors_, static_cast<Actor*>(body.user_data)));
    }
}

// Sweeps take no callback and are not queued: the caller's record is filled before the return. New
// hits are appended, while hit is overwritten.
void PhysxWorld::sweep(const SweepShape& shape, const QueryFilter& filter, SweepResult& result) {
    if (!scene_)
        return;
    QueryGeometry g = sweep_geometry(shape);
    physx::SceneQueryFlags flags =
        (shape.flags & sweep_initial_overlap) ? located_with_overlaps : located;
    physx::SceneQueryFilterData data = filter_data(filter);
    physx::Vec3 direction = to_px(shape.direction);
    if (!shape.all_hits) {
        physx::SweepHit hit;
        result.hit =
            scene_->sweep_single(g.geometry, g.pose, direction, shape.distance, flags, hit, data);
        if (result.hit)
            result.hits.push_back(convert_query_hit(actors_, hit));
        return;
    }
    ScopedTempAllocator2048 temp(thread_temp_pool());
    PodArray<physx::SweepHit> buffer(temp);
    i32 count = -1;
    for (u32 size = 32; buffer.resize(size); size *= 2) {
        bool blocking = false;
        count = scene_->sweep_multiple(g.geometry, g.pose, direction, shape.distance, flags,
                                       buffer.data(), size, blocking, data);
        if (count != -1)
            break;
        log_info("Physics", "A sweep hit more actors then the buffer could handle. Increasing "
                            "the buffer size and retrying.");
    }
    if (count < 0)
        return;
    result.hit = count > 0;
    for (i32 i = 0; i < count; ++i)
        result.hits.push_back(convert_query_hit(actors_, buffer[u32(i)]));
}

// Runs the callbacks in the order the queries were queued. Each result dates from the moment of
// its query, so actors may have moved since.
void PhysxWorld::deliver_query_results() {
    // Taken over first: a callback may queue queries, which wait for the next delivery.
    Array<PendingQuery*> delivered(allocator_);
    delivered.swap(pending_queries_);
    const PhysicsDebugSwitches& switches = sdk_->debug_switches();
    for (PendingQuery* query : delivered) {
        if (query->kind == pending_raycast) {
            if (switches.draw_raycasts && raycast_lines_)
                draw_raycast(*raycast_lines_, query->ray, query->raycast);
            query->raycast.callback(this, &query->raycast);
        } else {
            if (switches.draw_overlaps && overlap_lines_)
                draw_overlap(*overlap_lines_, query->shape, query->overlap);
            query->overlap.callback(this, &query->overlap);
        }
        // The result goes with its record, so a callback must copy what it wants to keep.
        delete_object(allocator_, query);
    }
    if (!switches.draw_raycasts && raycast_lines_)
        raycast_lines_->reset();
    if (!switches.draw_overlaps && overlap_lines_)
        overlap_lines_->reset();
}

// Drops the queue without running a callback, so whatever user_data points to is left to its
// owner. The list is emptied so that a later delivery cannot meet freed records.
void PhysxWorld::free_pending_queries() {
    for (PendingQuery* query : pending_queries_)
        delete_object(allocator_, query);
    pending_queries_.clear();
}

} // namespace korvalin
