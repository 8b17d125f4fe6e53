/*
 * Moves an upright capsule by splitting its displacement into an up, a sideways and a down pass,
 * plus a slide pass when it lands on ground that is too steep. Mover::move sets the query filter,
 * collects the other movers as obstacles, runs the passes and turns the gathered contacts into
 * events. Each pass sweeps against the mover's cached records, renewing them when a sweep's box
 * leaves the cache bounds, and bends the remaining path along what it hits. The cache outlives a
 * move; obstacles and contacts do not, so the first pass must follow a cache update.
 */
#include "physics/mover_move.h"

#include "foundation/memory/scoped_temp_allocator.h"
#include "physics/actor.h"
#include "physics/mover_pool.h"
#include "physics/physics_events.h"
#include "physics/physics_world.h"
#include "physics/pose_conversions.h"
#include "physics/shape_pose.h"
#include "platform/physx/convex_mesh.h"
#include "platform/physx/distance.h"
#include "platform/physx/mesh_query.h"
#include "platform/physx/rigid_actor.h"
#include "platform/physx/scene.h"
#include "platform/physx/vec_math.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

using physx::Vec3;

// Shapes asked for at first when gathering the geometry near a mover; the buffer doubles until
// they all fit.
constexpr u32 first_overlap_capacity = 100;
// Bounds the work in corners, where each response may lead into the next surface; motion left
// after the tenth sweep is dropped.
constexpr u32 max_sweeps_per_pass = 10;
// The cache box is the swept box grown by this much about its centre, so a walking mover
// rebuilds it only every few moves.
constexpr f32 cache_growth = 1.5f;
// Hits this much beyond the swept distance still count: a mover that ended a skin above the
// ground must find it again however the last digit of the previous sweep rounded.
constexpr f32 sweep_slack = 1e-4f;
// Every sweep asks for position, normal, distance and initial overlap.
constexpr physx::SceneQueryFlags sweep_flags =
    physx::scene_query_impact | physx::scene_query_normal | physx::scene_query_distance |
    physx::scene_query_initial_overlap;

// The segment ends are in world space, unlike those of the other records. The layout matches
// CapsuleRecord word for word, and sweep_touched_geometry relies on that to read both the same
// way.
struct ObstacleRecord {
    TouchedHeader header;
    Vector3 p0, p1;
    f32 radius;
};
// first is an index into the cache's triangles, not a pointer, so the record stays valid when that
// array grows and moves.
struct TrianglesRecord {
    TouchedHeader header;
    u32 count;
    u32 first;
};
// centre is relative to the header's offset; rotation is the shape's world rotation, since an
// offset only shifts.
struct BoxRecord {
    TouchedHeader header;
    Vector3 centre;
    Vector3 half_extents;
    physx::Quat rotation;
};
struct SphereRecord {
    TouchedHeader header;
    Vector3 centre;
    f32 radius;
};
// Both ends are relative to the header's offset, so no shift is needed when the capsule is swept.
struct CapsuleRecord {
    TouchedHeader header;
    Vector3 p0, p1;
    f32 radius;
};
// The sizes must agree with record_words at four bytes a word, 56 bytes being 14 words. A reader
// steps through the stream by that table, so a mismatch would make it take the middle of a record
// for a header.
static_assert(sizeof(ObstacleRecord) == 56 && sizeof(TrianglesRecord) == 32 &&
              sizeof(BoxRecord) == 64 && sizeof(SphereRecord) == 40 && sizeof(CapsuleRecord) == 56);

// Record sizes in words, by kind (0 and 6 have none).
constexpr u32 record_words[7] = {0, 14, 8, 16, 10, 14, 0};

// Nothing is copied when the array cannot grow, so a shape without room is left out of the sweeps
// instead of being written past the end.
template <class Record> void append(PodArray<u32>& records, const Record& record) {
    u32 at = records.size();
    if (records.resize(at + u32(sizeof(Record) / 4)))
        std::memcpy(records.data() + at, &record, sizeof(Record));
}

// Copies the record out rather than casting the words, because an array of u32 does not promise
// the alignment that the header's pointer needs.
template <class Record> Record read(const u32* words) {
    Record record;
    std::memcpy(static_cast<void*>(&record), words, sizeof(Record));
    return record;
}

TouchedHeader header(u32 kind, const Vector3& offset, void* object) {
    TouchedHeader h;
    std::memset(static_cast<void*>(&h), 0, sizeof h);
    h.kind = kind;
    h.offset = offset;
    h.object = object;
    return h;
}

// Stores an index in the pointer field. It must not be dereferenced: code that meets an object has
// to check for touched_obstacle first, and Mover::move turns the value back into an index.
void* obstacle_object(u32 index) {
    return reinterpret_cast<void*>(uintptr_t(index));
}

// Appends triangles, relative to an offset, as one triangle-list record of a shape.
class TriangleListBuilder final : public physx::TriangleSink {
public:
    // Remembers where the triangle array ended at construction. Triangles added by anything else
    // before finish would be counted as this shape's, so one list must be finished before the next
    // is begun.
    TriangleListBuilder(TouchedGeometryCache& cache, const Vec3& offset)
        : cache_(cache), offset_(offset), first_(cache.triangles.size()) {}
    void add(const physx::Triangle& world, uint32_t) override {
        physx::Triangle t;
        for (int i = 0; i < 3; ++i)
            t.vertex[i] = world.vertex[i] - offset_;
        cache_.triangles.push_back(t);
    }
    // The count comes from the array's actual growth, not from the number of add calls, so a
    // triangle that found no room is not claimed. A shape without triangles gets no record.
    void finish(void* shape) {
        u32 count = cache_.triangles.size() - first_;
        if (count == 0)
            return;
        TrianglesRecord record;
        std::memset(static_cast<void*>(&record), 0, sizeof record);
        record.header = header(touched_triangles, from_px(offset_), shape);
        record.count = count;
        record.first = first_;
        append(cache_.records, record);
    }

private:
    TouchedGeometryCache& cache_;
    Vec3 offset_;
    u32 first_;
};

// A capsule of the layer along the segment p0-p1, its pose and geometry.
struct SegmentCapsule {
    physx::Transform pose;
    physx::CapsuleGeometry geometry;
};
// The layer's capsule lies along its local x axis about its centre, so a segment has to become a
// pose and a half length.
SegmentCapsule segment_capsule(const Vec3& p0, const Vec3& p1, f32 radius) {
    SegmentCapsule c;
    f32 half;
    c.pose = physx::transform_from_segment(p0, p1, &half);
    c.geometry = {radius, half};
    return c;
}

Vector3 along(const Vector3& p, const Vector3& d, f32 s) {
    return {p.x + d.x * s, p.y + d.y * s, p.z + d.z * s};
}

} // namespace

// Gives the new target after a hit: the reflected direction loses its part along the normal, and
// what is left is scaled by the distance still to go. From the origin towards (2, 0, 0) against
// normal (-0.8, 0, 0.6), the reflection is (-0.28, 0, 0.96), the tangent (0.36, 0, 0.48) and the
// new target (0.72, 0, 0.96). A head-on hit leaves no tangent, so the target becomes the centre
// and the pass ends.
Vector3 collision_response(const Vector3& centre, const Vector3& target, const Vector3& n,
                           const Vector3& direction) {
    Vec3 normal = to_px(n), dir = to_px(direction);
    Vec3 reflected = physx::normalized_or_zero(dir - normal * (2.0f * physx::dot(dir, normal)));
    Vec3 tangent = reflected - normal * physx::dot(reflected, normal);
    f32 remaining = physx::length(to_px(target) - to_px(centre));
    return from_px(to_px(centre) + tangent * remaining);
}

// The rotation that turns a capsule's local x axis onto the mover's up; it serves every sweep of
// this move.
CharacterMove::CharacterMove(Mover& mover, Allocator& temp)
    : mover_(mover), temp_(temp), obstacles_(temp), obstacle_movers_(temp), contacts_(temp) {
    rotation_ = physx::transform_from_segment({}, to_px(mover.up)).q;
}

// Fills two arrays in step, so that index i names both a capsule and its mover. Cache records
// carry that index and Mover::move uses it to find the mover that was hit. The capsules have the
// inner radius, because the gap between movers comes from the skin of the one that moves.
void CharacterMove::collect_obstacles() {
    for (Mover* other : mover_.world->mover_pool().live) {
        if (other == &mover_ || !(other->filter.mask_a & mover_.filter.mask_b))
            continue;
        f32 base = other->inner_radius + other->skin;
        ObstacleCapsule capsule = {
            along(other->position_, other->up, base),
            along(other->position_, other->up, base + other->cylinder_height), other->inner_radius};
        u32 count = obstacles_.size();
        obstacles_.push_back(capsule);
        // An unchanged size means the push found no memory. The remaining movers are then no
        // obstacles in this move.
        if (obstacles_.size() == count)
            return;
        obstacle_movers_.push_back(other);
        if (obstacle_movers_.size() == count) {
            // Takes the capsule back, since one without its mover would put the two arrays out of
            // step.
            obstacles_.pop_back();
            return;
        }
    }
}

MoveResult CharacterMove::move_character(const Vector3& position, const Vector3& displacement,
                                         f32 min_slide) {
    Mover& m = mover_;
    const Vector3& up = m.up;
    // The height of the capsule's centre above the feet: inner radius 0.45, skin 0.05 and cylinder
    // height 0.8 give 0.9. The passes work on the centre, and the same height is taken off at the
    // end.
    f32 h = m.inner_radius + m.skin + m.cylinder_height * 0.5f;
    Vector3 c = along(position, up, h);
    MoveResult result;
    result.position = position;

    f32 d = to_px(displacement) == Vec3{} ? 0.0f : physx::dot(to_px(displacement), to_px(up));
    Vector3 side = from_px(to_px(displacement) - to_px(up) * d);
    // The climb is added to the up motion and taken off again in the down motion, so on flat
    // ground it cancels out. With step height 0.3, skin 0.05 and a fall of 0.1, the mover goes up
    // 0.35 and down 0.45.
    f32 s = m.step_height_ + m.skin;
    Vector3 up_motion = from_px(to_px(up) * (std::max(d, 0.0f) + s));
    Vector3 down_motion = from_px(to_px(up) * (std::min(d, 0.0f) - s));

    // The box covers the climb and the fall of the passes too, so that a mover with a step
    // height does not rebuild its cache on every move.
    update_touched_geometry(c, displacement, TouchedUpdate::always, s);

    // The order matters: raised first, the capsule can pass sideways over a ledge lower than the
    // step height, and the down pass then sets it on top. A ceiling that cuts the climb short
    // lowers what it can step over.
    SweepPassResult up_pass = sweep_pass(c, up_motion, true, pass_up);
    c = up_pass.position;
    result.collides_up = up_pass.hits != 0;

    SweepPassResult side_pass = sweep_pass(c, side, true, pass_side);
    c = side_pass.position;
    result.collides_sides = side_pass.hits != 0;

    Vector3 target = from_px(to_px(c) + to_px(down_motion));
    // Without sliding, the first scene surface ends the descent, so walkable slopes do not make a
    // standing mover creep downhill.
    SweepPassResult down_pass = sweep_pass(c, down_motion, false, pass_down);
    c = down_pass.position;
    result.collides_down = result.on_ground = down_pass.hits != 0;
    if (down_pass.touched.kind != touched_none)
        result.touched = down_pass.touched;

    // Ground steeper than the limit: slide down it, unless the mover already stands close
    // enough to where it aimed. A surface facing down counts as ground.
    f32 g = physx::dot(to_px(down_pass.normal), to_px(up));
    // g is the cosine of the ground's slope. With a limit of 45 degrees (0.707), a 60 degree slope
    // has g = 0.5 and is too steep, while a 30 degree one has 0.866 and is walked on.
    if (down_pass.hits != 0 && g >= 0.0f && g < m.max_slope_cos) {
        if (physx::dot(to_px(c) - to_px(target), to_px(up)) < min_slide) {
            result.on_ground = 1;
        } else {
            // Aims at the point the down pass fell short of; with sliding on, the first hit turns
            // that leftover descent along the slope.
            SweepPassResult slide =
                sweep_pass(c, from_px(to_px(target) - to_px(c)), true, pass_slide);
            c = slide.position;
            // A slide that meets nothing gets 0, which is below a positive limit, so the mover
            // then counts as in the air.
            f32 g2 = slide.hits != 0 ? physx::dot(to_px(slide.normal), to_px(up)) : 0.0f;
            result.on_ground = !(g2 >= 0.0f && g2 < m.max_slope_cos);
            if (slide.touched.kind != touched_none)
                result.touched = slide.touched;
        }
    }
    result.position = along(c, up, -h);
    return result;
}

// Sweeps towards motion's end and, after each hit, towards the target collision_response gives. It
// ends on a miss, on a remainder too short to matter, on a turn against the original motion, on a
// first scene hit when not sliding, or after max_sweeps_per_pass. Each hit is also kept as a
// contact for the events.
SweepPassResult CharacterMove::sweep_pass(const Vector3& centre, const Vector3& motion, bool slide,
                                          SweepPassIndex pass) {
    SweepPassResult result;
    result.position = centre;
    Vec3 full = to_px(motion);
    if (full == Vec3{})
        return result;
    Vec3 c = to_px(centre);
    Vec3 target = c + full;
    // One hundredth of the motion: a pass of length 0.5 stops once less than 0.005 is left. A
    // motion so small that this comes out as zero is not swept at all.
    f32 minimum = physx::length(full) * 0.01f;
    if (minimum == 0.0f)
        return result;
    for (u32 sweep = 0; sweep < max_sweeps_per_pass; ++sweep) {
        Vec3 m = target - c;
        // A deflected path may leave the cached box, so the bounds are checked again before each
        // sweep. After a renewal the header taken from the earlier records is forgotten.
        if (update_touched_geometry(from_px(c), from_px(m), TouchedUpdate::when_needed))
            result.touched = TouchedHeader{};
        f32 len = physx::length(m);
        if (len < minimum)
            break;
        Vec3 dir = m * (1.0f / len);
        // A response that points back against the pass's own motion ends it; otherwise a corner
        // could bounce the mover to and fro.
        if (physx::dot(dir, full) <= 0.0f)
            break;
        TouchedHit hit;
        // Looks a skin further than the motion goes, so a surface the capsule would stop too close
        // to is found as well.
        if (!sweep_touched_geometry(from_px(c), from_px(dir), len + mover_.skin, pass, hit)) {
            c = target;
            break;
        }
        result.normal = hit.normal;
        result.touched = hit.record;
        bool obstacle = hit.record.kind == touched_obstacle;
        contacts_.push_back({obstacle ? move_contact_mover : move_contact_scene, hit.position,
                             hit.normal, from_px(dir), len, hit.record.object});
        ++result.hits;
        // Stops a skin short of the surface: a hit at 0.30 with skin 0.05 advances 0.25. Hits
        // nearer than the skin, or with a negative distance, do not move the capsule. The cap at
        // len matters for hits found through sweep_slack, which would otherwise carry it past its
        // target.
        if (hit.distance > mover_.skin)
            c += dir * std::min(hit.distance - mover_.skin, len);
        target = to_px(collision_response(from_px(c), from_px(target), hit.normal, from_px(dir)));
        // A down pass goes on after touching another mover, so the capsule slides off it instead
        // of coming to rest on top.
        if (!slide && !obstacle)
            break;
    }
    result.position = from_px(c);
    return result;
}

// Makes the cache cover the capsule swept from centre by motion, and returns whether the records
// were renewed. Inside the old bounds, when_needed does nothing and always renews the dynamic
// shapes and obstacles; outside them, both modes rebuild the static part too.
bool CharacterMove::update_touched_geometry(const Vector3& centre, const Vector3& motion,
                                            TouchedUpdate mode, f32 step_reach) {
    Mover& m = mover_;
    TouchedGeometryCache& cache = m.cache;
    Vec3 c = to_px(centre), end = c + to_px(motion);
    Vec3 low, high;
    for (int axis = 0; axis < 3; ++axis) {
        f32 along_up = std::fabs(physx::component(to_px(m.up), axis));
        // step_reach is scaled by up's share of the axis, so it stretches the box vertically and
        // leaves its sides alone.
        f32 e = m.inner_radius + m.skin + along_up * (m.cylinder_height * 0.5f + step_reach);
        f32 a = physx::component(c, axis), b = physx::component(end, axis);
        (&low.x)[axis] = std::min(a, b) - e;
        (&high.x)[axis] = std::max(a, b) + e;
    }
    // Invalidated bounds have their minimum above their maximum, so this test fails for them and
    // forces a rebuild.
    bool inside = low.x >= cache.bounds_min.x && low.y >= cache.bounds_min.y &&
                  low.z >= cache.bounds_min.z && high.x <= cache.bounds_max.x &&
                  high.y <= cache.bounds_max.y && high.z <= cache.bounds_max.z;
    if (inside && mode == TouchedUpdate::when_needed)
        return false;
    if (!inside) {
        // The new box keeps its centre: a needed width of 2 gets half extents of 1.5 and so a
        // width of 3.
        Vec3 middle = (low + high) * 0.5f, half = (high - low) * (0.5f * cache_growth);
        cache.bounds_min = from_px(middle - half);
        cache.bounds_max = from_px(middle + half);
        cache.records.resize(0);
        cache.triangles.resize(0);
        find_touched_geometry(cache.bounds_min, cache.bounds_max,
                              m.query_filter.flags & ~physx::scene_query_filter_dynamic);
        // Marks the end of the static part. Static shapes have to be gathered first, because
        // everything behind these marks is cut off at the next renewal.
        cache.static_triangles = cache.triangles.size();
        cache.static_records = cache.records.size();
        ++cache.static_builds;
    }
    // Cuts away the dynamic shapes and obstacles of the previous renewal; right after a static
    // rebuild there is nothing to cut.
    cache.records.resize(cache.static_records);
    cache.triangles.resize(cache.static_triangles);
    // Searches the whole cache box, not just the swept one, because later sweeps anywhere inside
    // it will use these records without asking again.
    find_touched_geometry(cache.bounds_min, cache.bounds_max,
                          m.query_filter.flags & ~physx::scene_query_filter_static);

    Vec3 bounds_min = to_px(cache.bounds_min), bounds_max = to_px(cache.bounds_max);
    Vec3 offset = (bounds_min + bounds_max) * 0.5f, extents = (bounds_max - bounds_min) * 0.5f;
    for (u32 i = 0; i < obstacles_.size(); ++i) {
        const ObstacleCapsule& o = obstacles_[i];
        Vec3 p0 = to_px(o.p0), p1 = to_px(o.p1);
        bool boxes_meet = true;
        for (int axis = 0; axis < 3; ++axis) {
            f32 a = physx::component(p0, axis), b = physx::component(p1, axis);
            if (std::max(a, b) + o.radius < physx::component(bounds_min, axis) ||
                std::min(a, b) - o.radius > physx::component(bounds_max, axis))
                boxes_meet = false;
        }
        // The cheap box test comes first; the distance from the segment to the cache box then
        // rejects capsules that merely pass near a corner.
        if (!boxes_meet ||
            physx::distance_segment_box_squared(p0, p1, offset, extents, {}) > o.radius * o.radius)
            continue;
        ObstacleRecord record;
        std::memset(static_cast<void*>(&record), 0, sizeof record);
        record.header = header(touched_obstacle, from_px(offset), obstacle_object(i));
        record.p0 = o.p0;
        record.p1 = o.p1;
        record.radius = o.radius;
        append(cache.records, record);
    }
    return true;
}

// Appends a record for each shape the flags admit that overlaps the box, with positions relative
// to the box's centre. Curved shapes and boxes keep their form, while planes, convex meshes,
// triangle meshes and height fields become triangles.
void CharacterMove::find_touched_geometry(const Vector3& bounds_min, const Vector3& bounds_max,
                                          u32 flags) {
    physx::Scene* scene = mover_.scene;
    if (!scene)
        return;
    TouchedGeometryCache& cache = mover_.cache;
    Vec3 offset = (to_px(bounds_min) + to_px(bounds_max)) * 0.5f;
    Vec3 extents = (to_px(bounds_max) - to_px(bounds_min)) * 0.5f;
    physx::SceneQueryFilterData filter = mover_.query_filter;
    filter.flags = flags;
    physx::Transform box_pose;
    box_pose.p = offset;
    PodArray<physx::Shape*> shapes(temp_);
    i32 count = -1;
    // More shapes than the buffer holds would leave the mover free to walk through them all:
    // grow it and ask again.
    for (u32 capacity = first_overlap_capacity; count < 0; capacity *= 2) {
        // The capacity runs 100, 200, 400 and so on. If the buffer cannot be had, this call adds
        // no records.
        if (!shapes.resize(capacity))
            return;
        count = scene->overlap_multiple(physx::BoxGeometry{extents}, box_pose, shapes.data(),
                                        capacity, filter);
    }
    physx::Bounds3 world_bounds{to_px(bounds_min), to_px(bounds_max)};
    for (i32 i = 0; i < count; ++i) {
        physx::Shape* shape = shapes[u32(i)];
        // Triggers report overlaps but block nothing, so the mover must pass through them.
        if (shape->flags() & physx::shape_flag_trigger)
            continue;
        physx::Transform pose = shape_global_pose(*shape);
        const physx::Geometry& g = shape->geometry();
        switch (g.type()) {
        case physx::GeometryType::sphere: {
            SphereRecord r;
            std::memset(static_cast<void*>(&r), 0, sizeof r);
            r.header = header(touched_sphere, from_px(offset), shape);
            r.centre = from_px(pose.p - offset);
            r.radius = g.sphere().radius;
            append(cache.records, r);
            break;
        }
        case physx::GeometryType::capsule: {
            CapsuleRecord r;
            std::memset(static_cast<void*>(&r), 0, sizeof r);
            r.header = header(touched_capsule, from_px(offset), shape);
            // A capsule's half height runs along its local x axis and leaves out the rounded ends,
            // which the radius adds during the sweep.
            Vec3 axis = physx::rotate(pose.q, {g.capsule().half_height, 0.0f, 0.0f});
            r.p0 = from_px(pose.p - axis - offset);
            r.p1 = from_px(pose.p + axis - offset);
            r.radius = g.capsule().radius;
            append(cache.records, r);
            break;
        }
        case physx::GeometryType::box: {
            BoxRecord r;
            std::memset(static_cast<void*>(&r), 0, sizeof r);
            r.header = header(touched_box, from_px(offset), shape);
            r.centre = from_px(pose.p - offset);
            r.half_extents = from_px(g.box().half_extents);
            r.rotation = pose.q;
            append(cache.records, r);
            break;
        }
        case physx::GeometryType::plane: {
            // A square of the plane under the cache box, as wide as the box's diagonal.
            Vec3 n = physx::rotate(pose.q, {1.0f, 0.0f, 0.0f});
            Vec3 u = physx::rotate(pose.q, {0.0f, 1.0f, 0.0f});
            Vec3 v = physx::rotate(pose.q, {0.0f, 0.0f, 1.0f});
            // The cache centre dropped straight onto the plane, which puts the square next to the
            // mover wherever the plane's own origin lies.
            Vec3 q = offset - n * physx::dot(offset - pose.p, n);
            f32 size = physx::length(extents) * 2.0f;
            // size is the reach from q along both u and v; half extents of (1, 1, 1) make it about
            // 3.46. The corners run so that both triangles face along the plane's normal.
            Vec3 a = q - u * size - v * size, b = q + u * size - v * size;
            Vec3 c = q + u * size + v * size, d = q - u * size + v * size;
            TriangleListBuilder list(cache, offset);
            list.add({{a, b, c}}, 0);
            list.add({{a, c, d}}, 1);
            list.finish(shape);
            break;
        }
        case physx::GeometryType::convex_mesh: {
            const physx::ConvexMeshGeometry& convex = g.convex_mesh();
            const physx::ConvexMesh& mesh = *convex.mesh;
            const Vec3& scale = convex.scale.scale;
            auto corner = [&](u32 index) {
                Vec3 l = mesh.vertices()[mesh.index_buffer()[index]];
                return physx::transform(pose, {l.x * scale.x, l.y * scale.y, l.z * scale.z});
            };
            TriangleListBuilder list(cache, offset);
            for (u32 p = 0; p < mesh.nb_polygons(); ++p) {
                physx::HullPolygon polygon;
                mesh.polygon_data(p, polygon);
                Vec3 first = corner(polygon.index_base);
                // Splits each polygon into a fan around its first corner: a quad gives the
                // triangles 0-1-2 and 0-2-3.
                for (u32 k = 2; k < polygon.nb_verts; ++k)
                    list.add({{first, corner(polygon.index_base + k - 1u),
                               corner(polygon.index_base + k)}},
                             0);
            }
            list.finish(shape);
            break;
        }
        case physx::GeometryType::triangle_mesh:
        case physx::GeometryType::height_field: {
            TriangleListBuilder list(cache, offset);
            // Adds just the triangles that meet the cache box, so a large terrain costs no more
            // than its part near the mover.
            physx::find_overlap_triangles(g, pose, world_bounds, list);
            list.finish(shape);
            break;
        }
        }
    }
}

// Walks the record stream and keeps the nearest hit. best shrinks with each one, so later records
// are swept over a shorter distance and must be strictly nearer to replace it.
bool CharacterMove::sweep_touched_geometry(const Vector3& centre, const Vector3& direction,
                                           f32 max_distance, SweepPassIndex pass, TouchedHit& hit) {
    const Mover& m = mover_;
    const TouchedGeometryCache& cache = m.cache;
    physx::CapsuleGeometry capsule{m.inner_radius, m.cylinder_height * 0.5f};
    physx::Geometry capsule_geometry(capsule);
    Vec3 dir = to_px(direction);
    f32 best = max_distance + sweep_slack;
    bool found = false;
    const u32* words = cache.records.data();
    u32 size = cache.records.size();
    for (u32 at = 0; at < size;) {
        u32 kind = words[at];
        // A kind without a size, or a record reaching past the end, gives no way to find the next
        // record, so the walk stops there.
        if (kind == 0 || kind >= touched_none || at + record_words[kind] > size)
            break;
        const u32* record = words + at;
        at += record_words[kind];
        TouchedHeader h = read<TouchedHeader>(record);
        // The capsule moves into the record's own space; only the hit position has to be shifted
        // back to world space.
        physx::Transform pose{rotation_, to_px(centre) - to_px(h.offset)};
        physx::SweepHit sweep;
        bool swept = false;
        u32 triangle = 0;
        switch (kind) {
        case touched_obstacle:
        case touched_capsule: {
            // Obstacles are read through the capsule layout too, their fields being the same.
            CapsuleRecord r = read<CapsuleRecord>(record);
            // An obstacle's ends are absolute.
            Vec3 shift = kind == touched_obstacle ? to_px(h.offset) : Vec3{};
            SegmentCapsule other =
                segment_capsule(to_px(r.p0) - shift, to_px(r.p1) - shift, r.radius);
            swept = physx::GeometryQuery::sweep(dir, best, capsule_geometry, pose,
                                                physx::Geometry(other.geometry), other.pose, sweep,
                                                sweep_flags);
            break;
        }
        case touched_triangles: {
            TrianglesRecord r = read<TrianglesRecord>(record);
            // The sum is made in 64 bits so that it cannot wrap. A range beyond the array, as
            // after a shortage of memory, skips the record.
            if (u64(r.first) + r.count > cache.triangles.size())
                break;
            // The remembered triangle may come from another shape's list, so an index beyond this
            // one falls back to 0.
            u32 cached = m.cached_triangles[pass] < r.count ? m.cached_triangles[pass] : 0;
            swept =
                physx::sweep_triangles(dir, best, capsule, pose, cache.triangles.data() + r.first,
                                       r.count, sweep, sweep_flags, cached);
            triangle = sweep.face_index;
            break;
        }
        case touched_box: {
            BoxRecord r = read<BoxRecord>(record);
            swept = physx::GeometryQuery::sweep(
                dir, best, capsule_geometry, pose,
                physx::Geometry(physx::BoxGeometry{to_px(r.half_extents)}),
                {r.rotation, to_px(r.centre)}, sweep, sweep_flags);
            break;
        }
        case touched_sphere: {
            SphereRecord r = read<SphereRecord>(record);
            physx::Transform sphere_pose;
            sphere_pose.p = to_px(r.centre);
            swept = physx::GeometryQuery::sweep(dir, best, capsule_geometry, pose,
                                                physx::Geometry(physx::SphereGeometry{r.radius}),
                                                sphere_pose, sweep, sweep_flags);
            break;
        }
        }
        if (!swept || !(sweep.distance < best) || sweep.distance == 0.0f)
            continue;
        // Starting inside something while moving out of it is no hit: otherwise movers that
        // overlap (which the interaction pass pushes apart) could never leave each other.
        if (sweep.distance < 0.0f && physx::dot(sweep.normal, dir) > 0.0f)
            continue;
        best = sweep.distance;
        found = true;
        hit.distance = sweep.distance;
        hit.position = from_px(sweep.impact + to_px(h.offset));
        hit.normal = from_px(sweep.normal);
        hit.record = h;
        if (kind == touched_triangles)
            mover_.cached_triangles[pass] = triangle;
        // Once the capsule starts inside something there is nothing nearer ahead to look for, so
        // the remaining records are skipped.
        if (best <= 0.0f)
            return true;
    }
    return found;
}

// The order of steps matters: the filter must be set and an outdated cache emptied before the
// passes query the scene, and the obstacles collected before the cache takes them in. Events are
// posted from the contacts afterwards, and position and standing state are written last.
void Mover::move(const Vector3& offset, f32, f32 min_slide) {
    // Queries see a shape whose masks meet the mover's the other way round, word by word.
    query_filter.data = {u32(filter.mask_b), u32(filter.mask_b >> 32), u32(filter.mask_a),
                         u32(filter.mask_a >> 32)};
    query_filter.flags = physx::scene_query_filter_static | physx::scene_query_filter_dynamic;
    u32 revision = world->static_change_count();
    // The cached static records hold raw shape pointers, so they must go as soon as the world's
    // static shapes have changed.
    if (revision != static_revision) {
        cache.invalidate();
        static_revision = revision;
    }
    Vector3 displacement = {offset.x + pending.x, offset.y + pending.y, offset.z + pending.z};
    // Cleared once they are in the displacement, so a push from mover_interaction_pass is carried
    // out once.
    pending = {0, 0, 0};

    // Declared before character, whose arrays draw on it, and therefore destroyed after it.
    ScopedTempAllocator2048 temp(thread_temp_pool());
    CharacterMove character(*this, temp);
    character.collect_obstacles();
    MoveResult result = character.move_character(position_, displacement, min_slide);
    last_result = result;

    for (const MoveContact& contact : character.contacts()) {
        if (contact.kind == move_contact_scene) {
            auto* shape = static_cast<physx::Shape*>(contact.object);
            auto* actor = static_cast<Actor*>(shape->actor().user_data);
            // No event goes out when none is wanted, when the shape's actor has no record of ours,
            // or when it is no longer in a scene.
            if (actor_contact_event == -1 || !actor || !shape->actor().scene())
                continue;
            MoverHitActorEvent event;
            // Events are posted as raw bytes, so padding is zeroed as well.
            std::memset(static_cast<void*>(&event), 0, sizeof event);
            MoverReference self = reference();
            event.mover.mover = self.mover;
            event.mover.serial = self.serial;
            set_actor_reference(event.actor, make_actor_reference(world->actor_pool(), actor));
            event.position = contact.position;
            event.normal = contact.normal;
            event.direction = contact.direction;
            event.length = contact.length;
            world->post_event(&event, MoverHitActorEvent::type, sizeof event);
        } else if (mover_contact_event != -1) {
            u32 index = u32(reinterpret_cast<uintptr_t>(contact.object));
            if (index >= character.obstacle_movers().size())
                continue;
            MoverHitMoverEvent event;
            std::memset(static_cast<void*>(&event), 0, sizeof event);
            MoverReference self = reference();
            // Asking for the reference may give the other mover its serial at this moment, so it
            // changes that mover.
            MoverReference other = character.obstacle_movers()[index]->reference();
            event.mover.mover = self.mover;
            event.mover.serial = self.serial;
            event.other.mover = other.mover;
            event.other.serial = other.serial;
            world->post_event(&event, MoverHitMoverEvent::type, sizeof event);
        }
    }

    ground_actor = {nullptr, -1};
    u32 kind = result.touched.kind;
    // The range leaves out obstacles, whose object is an index and not a shape; standing on
    // another mover therefore gives no ground actor.
    if (kind >= touched_triangles && kind <= touched_capsule) {
        auto* shape = static_cast<physx::Shape*>(result.touched.object);
        if (auto* actor = static_cast<Actor*>(shape->actor().user_data))
            ground_actor = make_actor_reference(world->actor_pool(), actor);
    }
    position_ = result.position;
    standing = result.on_ground != 0;
    // One of the two counters is zero after each move, and the other counts the moves since the
    // state last changed.
    if (standing) {
        ++standing_frames;
        flying_frames = 0;
    } else {
        ++flying_frames;
        standing_frames = 0;
    }
}

} // namespace korvalin
