#include "physics/mover.h"

#include "foundation/math/matrix_translation.h"
#include "physics/mover_pool.h"
#include "physics/physics_properties.h"
#include "physics/physics_world.h"
#include "physics/scene_queries.h"
#include "physics/unit_actor_template.h"
#include "renderer/twins/line_object.h"

#include <algorithm>
#include <cmath>

namespace korvalin {

namespace {

// The least inner radius and cylinder height: a capsule of no size cannot be swept.
constexpr f32 least_size = 0.001f;
// How much fits_at shrinks the capsule on every side, so that a mover resting a skin from a
// surface fits where it stands.
constexpr f32 fit_margin = 0.101f;

// The filter of a record; the empty filter when the global properties have none of that name.
CollisionFilter record_filter(u32 id) {
    CollisionFilter filter = {0, 0};
    const PhysicsProperties* properties = global_physics_properties();
    if (!properties || !properties->collision_filter(id, filter))
        filter = {0, 0};
    return filter;
}

} // namespace

void TouchedGeometryCache::invalidate() {
    bounds_min = {1e30f, 1e30f, 1e30f};
    bounds_max = {-1e30f, -1e30f, -1e30f};
    records.resize(0);
    triangles.resize(0);
    static_triangles = 0;
    static_records = 0;
}

Mover::Mover(const MoverDescription& d)
    : world(d.world), scene(d.scene), max_slope_cos(d.record->max_slope_cosine),
      inner_radius(std::max(d.record->radius - default_skin, least_size)),
      cylinder_height(std::max(d.record->height - 2.0f * d.record->radius, least_size)),
      owner(d.owner), filter(record_filter(d.record->collision_filter)), cache(d.world->allocator()),
      actor_contact_event(d.record->actor_event), mover_contact_event(d.record->mover_event),
      static_revision(d.world->static_change_count()), position_(d.position) {}

void Mover::set_step_height(f32 height) {
    step_height_ = height;
    cache.invalidate();
}

f32 Mover::max_slope_angle() const {
    return std::acos(std::clamp(max_slope_cos, -1.0f, 1.0f));
}

void Mover::set_max_slope_angle(f32 angle) {
    max_slope_cos = std::cos(angle);
    cache.invalidate();
}

void Mover::set_collision_filter(const CollisionFilter& f) {
    filter = f;
    cache.invalidate();
}

Actor* Mover::actor_colliding_down() const {
    return resolve_actor_reference(ground_actor);
}

MoverReference Mover::reference() {
    if (serial == -1)
        serial = world->mover_pool().take_serial();
    return {this, serial};
}

void Mover::debug_draw(LineObject& lines) const {
    draw(lines);
}

bool Mover::fits_at(PhysicsWorld& world, const MoverTemplate& record, const Vector3& position) {
    f32 radius = std::max(record.radius - fit_margin, least_size);
    f32 half_height = std::max(record.height * 0.5f - fit_margin, least_size);
    OverlapShape shape;
    shape.kind = overlap_capsule;
    // The capsule's long axis (the pose's y) turned onto up.
    shape.pose = Matrix4x4::identity();
    shape.pose.m[1][1] = 0.0f;
    shape.pose.m[1][2] = 1.0f;
    shape.pose.m[2][1] = -1.0f;
    shape.pose.m[2][2] = 0.0f;
    set_translation(shape.pose, {position.x, position.y, position.z + record.height * 0.5f});
    shape.size = {radius, half_height, radius};
    QueryFilter filter = {query_both, record_filter(record.collision_filter)};
    OverlapResult result(world.allocator());
    world.overlap_any(shape, filter, result);
    return !result.hit;
}

} // namespace korvalin
