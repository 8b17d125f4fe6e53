// Sweeps by conservative advancement on exact distances. Each geometry is a core (a point, a
// segment, a box or a triangle) grown by a radius, so the gap between two of them is the distance
// between their cores minus the radii. Along a straight sweep that distance is a convex function
// of the distance moved, so Newton steps on it approach the first contact from before it and
// never pass it: a face met head on takes one step, an edge met at a slant a few.
#include "platform/physx/geometry_query.h"

#include "platform/physx/allocation.h"
#include "platform/physx/bullet_math.h"
#include "platform/physx/distance.h"
#include "platform/physx/vec_math.h"

#include <BulletCollision/CollisionShapes/btBoxShape.h>
#include <BulletCollision/CollisionShapes/btCapsuleShape.h>
#include <BulletCollision/CollisionShapes/btSphereShape.h>
#include <BulletCollision/CollisionShapes/btTriangleShape.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkEpa2.h>

#include <algorithm>
#include <cmath>

namespace korvalin::physx {

namespace {

// How close counts as contact, and how many steps a sweep may take to get there.
constexpr float contact_tolerance = 1e-5f;
constexpr int max_steps = 64;

enum class CoreKind { point, segment, box, triangle };

struct Core {
    CoreKind kind;
    Vec3 a, b, c; // point a; segment a-b; triangle a b c; box centre a, half extents b
    Quat rotation;
    float radius = 0.0f;
};

struct Closest {
    float distance;
    Vec3 on_swept, on_target;
};

// The capsule's (or sphere's) segment in world space.
Core swept_core(const Geometry& geometry, const Transform& pose) {
    float half = geometry.type() == GeometryType::capsule ? geometry.capsule().half_height : 0.0f;
    float radius = geometry.type() == GeometryType::capsule ? geometry.capsule().radius
                                                            : geometry.sphere().radius;
    Vec3 axis = rotate(pose.q, {half, 0.0f, 0.0f});
    return {CoreKind::segment, pose.p - axis, pose.p + axis, {}, pose.q, radius};
}

Core target_core(const Geometry& geometry, const Transform& pose) {
    switch (geometry.type()) {
    case GeometryType::sphere:
        return {CoreKind::point, pose.p, {}, {}, pose.q, geometry.sphere().radius};
    case GeometryType::capsule: {
        Core core = swept_core(geometry, pose);
        core.kind = core.a.x == core.b.x && core.a.y == core.b.y && core.a.z == core.b.z
                        ? CoreKind::point
                        : CoreKind::segment;
        return core;
    }
    default:
        return {CoreKind::box, pose.p, geometry.box().half_extents, {}, pose.q, 0.0f};
    }
}

Closest segment_triangle(const Vec3& p0, const Vec3& p1, const Core& t) {
    Vec3 d = p1 - p0;
    Vec3 n = cross(t.b - t.a, t.c - t.a);
    // A segment through the face meets it.
    float h0 = dot(p0 - t.a, n), h1 = dot(p1 - t.a, n);
    if ((h0 <= 0.0f && h1 >= 0.0f) || (h0 >= 0.0f && h1 <= 0.0f)) {
        float s = h0 == h1 ? 0.0f : h0 / (h0 - h1);
        Vec3 x = p0 + d * s;
        Vec3 on = closest_point_on_triangle(x, t.a, t.b, t.c);
        if (length_squared(x - on) <= 1e-12f * std::max(1.0f, length_squared(n)))
            return {0.0f, x, x};
    }
    Closest best{INFINITY, {}, {}};
    for (const Vec3& p : {p0, p1}) {
        Vec3 on = closest_point_on_triangle(p, t.a, t.b, t.c);
        float squared = length_squared(p - on);
        if (squared < best.distance)
            best = {squared, p, on};
    }
    const Vec3* corners[3] = {&t.a, &t.b, &t.c};
    for (int e = 0; e < 3; ++e) {
        const Vec3& u = *corners[e];
        Vec3 edge = *corners[(e + 1) % 3] - u;
        float s, r;
        float squared = distance_segment_segment_squared(p0, d, u, edge, &s, &r);
        if (squared < best.distance)
            best = {squared, p0 + d * s, u + edge * r};
    }
    best.distance = std::sqrt(best.distance);
    return best;
}

// The distance between the cores with the swept one moved by offset.
Closest closest(const Core& swept, const Vec3& offset, const Core& target) {
    Vec3 p0 = swept.a + offset, p1 = swept.b + offset;
    Vec3 d = p1 - p0;
    switch (target.kind) {
    case CoreKind::point: {
        float s = length_squared(d) > 0.0f ? std::clamp(dot(target.a - p0, d) / dot(d, d), 0.f, 1.f)
                                           : 0.0f;
        Vec3 on = p0 + d * s;
        return {length(on - target.a), on, target.a};
    }
    case CoreKind::segment: {
        float s, t;
        float squared =
            distance_segment_segment_squared(p0, d, target.a, target.b - target.a, &s, &t);
        return {std::sqrt(squared), p0 + d * s, target.a + (target.b - target.a) * t};
    }
    case CoreKind::box: {
        float s;
        Vec3 on;
        float squared =
            distance_segment_box_squared(p0, p1, target.a, target.b, target.rotation, &s, &on);
        return {std::sqrt(squared), p0 + d * s, on};
    }
    case CoreKind::triangle:
        return segment_triangle(p0, p1, target);
    }
    return {INFINITY, {}, {}};
}

// How far the swept core must move, and which way, to leave a target core it intersects: EPA
// over the two cores. False when the cores are too thin for it (a point or segment target), or
// it fails; the caller then backs out along the sweep.
bool core_penetration(const Core& swept, const Core& target, Vec3& direction, float& depth) {
    if (target.kind == CoreKind::point || target.kind == CoreKind::segment)
        return false;
    float half = 0.5f * length(swept.b - swept.a);
    btCapsuleShapeX capsule(swept.radius, 2.0f * half);
    btTransform capsule_pose(to_bullet(swept.rotation), to_bullet((swept.a + swept.b) * 0.5f));
    btBoxShape box(to_bullet(target.b));
    box.setMargin(0.0f);
    btTriangleShape triangle(to_bullet(target.a), to_bullet(target.b), to_bullet(target.c));
    btConvexShape* other = &triangle;
    btTransform other_pose = btTransform::getIdentity();
    if (target.kind == CoreKind::box) {
        other = &box;
        other_pose = btTransform(to_bullet(target.rotation), to_bullet(target.a));
    }
    btGjkEpaSolver2::sResults results;
    if (!btGjkEpaSolver2::Penetration(&capsule, capsule_pose, other, other_pose, btVector3(0, 0, 1),
                                      results, false))
        return false;
    // Moving the swept core from its witness to the target's separates them.
    Vec3 out = from_bullet(results.witnesses[1] - results.witnesses[0]);
    depth = length(out);
    if (!(depth > 1e-7f))
        return false;
    direction = out * (1.0f / depth);
    return true;
}

void fill(SweepHit& hit, SceneQueryFlags flags, const Vec3& impact, const Vec3& normal,
          float distance, bool initial) {
    hit.shape = nullptr;
    hit.face_index = 0;
    hit.flags =
        SceneQueryFlags(scene_query_blocking_hit | (initial ? scene_query_initial_overlap : 0) |
                        (flags & (scene_query_impact | scene_query_normal | scene_query_distance)));
    hit.impact = flags & scene_query_impact ? impact : Vec3{};
    hit.normal = flags & scene_query_normal ? normal : Vec3{};
    hit.distance = flags & scene_query_distance ? distance : 0.0f;
}

// The first contact of swept moving along dir by up to distance with target.
bool sweep_cores(const Vec3& dir, float distance, const Core& swept, const Core& target,
                 SweepHit& hit, SceneQueryFlags flags) {
    float radii = swept.radius + target.radius;
    float moved = 0.0f;
    for (int step = 0; step < max_steps; ++step) {
        Closest c = closest(swept, dir * moved, target);
        float gap = c.distance - radii;
        Vec3 normal =
            c.distance > 1e-7f ? (c.on_swept - c.on_target) * (1.0f / c.distance) : Vec3{};
        if (moved == 0.0f && gap < 0.0f) {
            // Starts inside.
            if (!(flags & scene_query_initial_overlap)) {
                fill(hit, flags, c.on_target, -dir, 0.0f, false);
                return true;
            }
            float depth = -gap;
            if (c.distance <= 1e-7f) {
                Vec3 out;
                float core_depth;
                if (core_penetration(swept, target, out, core_depth)) {
                    normal = out;
                    depth = core_depth + radii;
                } else {
                    normal = -dir;
                }
            }
            fill(hit, flags, c.on_target + normal * target.radius, normal, -depth, true);
            return true;
        }
        float closing = -dot(dir, normal);
        if (gap <= contact_tolerance) {
            // Touching while moving away is no hit.
            if (moved == 0.0f && closing <= 0.0f)
                return false;
            fill(hit, flags, c.on_target + normal * target.radius, normal, moved, false);
            return true;
        }
        if (closing <= 1e-7f)
            return false;
        moved += gap / closing;
        if (moved > distance)
            return false;
    }
    return false;
}

bool usable_direction(const Vec3& unit_dir, float distance, Vec3& dir) {
    float l = length(unit_dir);
    if (!std::isfinite(l) || !(l > 0.0f) || !std::isfinite(distance) || !(distance >= 0.0f))
        return false;
    dir = unit_dir * (1.0f / l);
    return true;
}

bool swept_kind(const Geometry& g) {
    return g.is_valid() && (g.type() == GeometryType::capsule || g.type() == GeometryType::sphere);
}

} // namespace

bool GeometryQuery::sweep(const Vec3& unit_dir, float distance, const Geometry& geometry0,
                          const Transform& pose0, const Geometry& geometry1, const Transform& pose1,
                          SweepHit& hit, SceneQueryFlags flags) {
    Vec3 dir;
    GeometryType target = geometry1.type();
    bool target_kind =
        geometry1.is_valid() && (target == GeometryType::sphere ||
                                 target == GeometryType::capsule || target == GeometryType::box);
    if (!swept_kind(geometry0) || !target_kind || !is_valid(pose0) || !is_valid(pose1) ||
        !usable_direction(unit_dir, distance, dir)) {
        report_error(error_invalid_parameter, "GeometryQuery::sweep: invalid geometry or pose");
        return false;
    }
    return sweep_cores(dir, distance, swept_core(geometry0, pose0), target_core(geometry1, pose1),
                       hit, flags);
}

bool sweep_triangles(const Vec3& unit_dir, float distance, const CapsuleGeometry& capsule,
                     const Transform& pose, const Triangle* triangles, uint32_t count,
                     SweepHit& hit, SceneQueryFlags flags, uint32_t cached_index) {
    Vec3 dir;
    Geometry geometry(capsule);
    if (!swept_kind(geometry) || !is_valid(pose) || !usable_direction(unit_dir, distance, dir)) {
        report_error(error_invalid_parameter,
                     "sweep_triangles: invalid capsule, pose or direction");
        return false;
    }
    Core swept = swept_core(geometry, pose);
    // Always ask for the distance: it decides which hit is nearest.
    SceneQueryFlags asked = SceneQueryFlags(flags | scene_query_distance);
    float best = distance;
    bool found = false;
    auto test = [&](uint32_t index) {
        const Triangle& t = triangles[index];
        // The triangle must come within the capsule's reach of the path so far.
        Vec3 end = dir * best;
        for (int axis = 0; axis < 3; ++axis) {
            float low = std::min(component(swept.a, axis), component(swept.b, axis));
            float high = std::max(component(swept.a, axis), component(swept.b, axis));
            float e = component(end, axis);
            low += std::min(e, 0.0f) - swept.radius;
            high += std::max(e, 0.0f) + swept.radius;
            float t0 = component(t.vertex[0], axis), t1 = component(t.vertex[1], axis),
                  t2 = component(t.vertex[2], axis);
            if (std::max({t0, t1, t2}) < low || std::min({t0, t1, t2}) > high)
                return false;
        }
        Core target{CoreKind::triangle, t.vertex[0], t.vertex[1], t.vertex[2], {}, 0.0f};
        SweepHit h;
        if (!sweep_cores(dir, best, swept, target, h, asked))
            return false;
        if (found && !(h.distance < hit.distance))
            return false;
        hit = h;
        hit.face_index = index;
        found = true;
        best = std::max(h.distance, 0.0f);
        // Inside a triangle: nothing can come nearer.
        return h.distance < 0.0f || (h.flags & scene_query_initial_overlap) || (h.distance == 0.0f);
    };
    if (cached_index < count && test(cached_index))
        return true;
    for (uint32_t i = 0; i < count; ++i)
        if (i != cached_index && test(i))
            break;
    if (found && !(flags & scene_query_distance))
        hit.distance = 0.0f;
    return found;
}

Transform transform_from_segment(const Vec3& p0, const Vec3& p1, float* half_height) {
    Vec3 axis = p1 - p0;
    float l = length(axis);
    if (half_height)
        *half_height = 0.5f * l;
    Transform pose;
    pose.p = (p0 + p1) * 0.5f;
    if (!(l > 0.0f))
        return pose;
    Vec3 d = axis * (1.0f / l);
    // The shortest arc from x onto d; opposite vectors turn half way round z.
    if (d.x <= -0.99999f) {
        pose.q = {0.0f, 0.0f, 1.0f, 0.0f};
        return pose;
    }
    float w = 1.0f + d.x;
    Vec3 v = cross({1.0f, 0.0f, 0.0f}, d);
    float n = std::sqrt(w * w + length_squared(v));
    pose.q = {v.x / n, v.y / n, v.z / n, w / n};
    return pose;
}

} // namespace korvalin::physx
