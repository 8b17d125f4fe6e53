/*
 * Wraps a PhysX rigid actor for the engine: its switches, pose, pushes, material raycasts and
 * height updates. Work on shapes goes through walk_shapes, which pairs each shape with the index
 * its flag source knows it by. The switches combine one actor-wide state with the flag source's
 * answer per shape, so turning one back on restores what each shape had. Scale is kept here beside
 * the PhysX pose, and teleport and pose split and rejoin the two. Forces act on dynamic bodies and
 * are ignored for static ones.
 */
#include "physics/actor.h"

#include "foundation/log.h"
#include "foundation/math/math_values.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/id_hash.h"
#include "physics/physics_world.h"
#include "physics/pose_conversions.h"
#include "physics/shape_flag_source.h"
#include "platform/physx/extensions.h"
#include "platform/physx/height_field.h"
#include "platform/physx/physics.h"
#include "platform/physx/rigid_actor.h"
#include "platform/physx/triangle_mesh.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

// The index is stored plus one, so that null user data can mean that none was set: index 0 is
// stored as 1 and read back as 0. A shape without a stored index falls back to its position in the
// actor's list.
u32 source_index(const physx::Shape& shape, u32 position) {
    auto stored = reinterpret_cast<uintptr_t>(shape.user_data);
    return stored ? u32(stored - 1) : position;
}

} // namespace

void set_shape_source_index(physx::Shape& shape, u32 index) {
    shape.user_data = reinterpret_cast<void*>(uintptr_t(index) + 1);
}

// The three switches start as true and their setters return early on an unchanged value, so the
// shapes must already carry their enabled flags when the actor is made.
Actor::Actor(PhysicsWorld* world_, physx::RigidActor* physx_actor_, u64 owner_, u32 name_,
             ShapeFlagSource* flag_source_)
    : tag(actor_tag), world(world_), name(name_), poses(nullptr), node(0), owner(owner_),
      dynamic_index(-1), kinematic_index(-1),
      serial(-1), contact_events{-1, -1, -1}, trigger_events{-1, -1, -1}, level_flow(false),
      teleport_pending(false), scale{1, 1, 1}, physx_actor(physx_actor_), collision_enabled(true),
      scene_query_enabled(true), contact_response_enabled(true), flag_source(flag_source_) {}

bool Actor::is_static() const {
    return !physx_actor->is_rigid_dynamic();
}

bool Actor::is_dynamic() const {
    return physx_actor->is_rigid_dynamic();
}

bool Actor::is_kinematic() const {
    const physx::RigidDynamic* body = physx_actor->as_rigid_dynamic();
    return body && body->is_kinematic();
}

u32 Actor::num_shapes() const {
    return physx_actor->nb_shapes();
}

u32 Actor::shapes(physx::Shape** buffer, u32 capacity) const {
    return physx_actor->get_shapes(buffer, capacity);
}

// Copies the shape pointers into temporary memory first, then calls apply with each shape and its
// source index. If that memory cannot be had, apply is not called at all.
template <class Apply> void Actor::walk_shapes(Apply apply) const {
    u32 count = num_shapes();
    ScopedTempAllocator temp(thread_temp_pool());
    // At least four slots are asked for, so an actor without shapes does not request zero bytes.
    u32 capacity = std::max(count, 4u);
    auto** list = static_cast<physx::Shape**>(
        temp.allocate(capacity * sizeof(physx::Shape*), alignof(physx::Shape*)).pointer);
    if (!list)
        return;
    count = shapes(list, capacity);
    for (u32 i = 0; i < count; ++i)
        apply(*list[i], source_index(*list[i], i));
}

void Actor::set_collision_enabled(bool enabled) {
    if (enabled == collision_enabled)
        return;
    // Both flags come from the flag source, so a shape that was a trigger comes back as a trigger
    // and not as a solid one. Disabling clears both.
    walk_shapes([&](physx::Shape& shape, u32 index) {
        shape.set_flag(physx::shape_flag_simulation, enabled && flag_source->collides(index));
        shape.set_flag(physx::shape_flag_trigger, enabled && flag_source->is_trigger(index));
    });
    collision_enabled = enabled;
}

void Actor::set_scene_query_enabled(bool enabled) {
    if (enabled == scene_query_enabled)
        return;
    walk_shapes([&](physx::Shape& shape, u32 index) {
        shape.set_flag(physx::shape_flag_scene_query, enabled && flag_source->is_queryable(index));
    });
    scene_query_enabled = enabled;
}

void Actor::set_contact_response_enabled(bool enabled) {
    if (enabled == contact_response_enabled)
        return;
    walk_shapes([&](physx::Shape& shape, u32 index) {
        // Bit 62 of mask_a: the world's filter shader resolves a contact only when both shapes
        // have it.
        physx::FilterData data = shape.simulation_filter_data();
        // word1 is the upper half of the 64-bit mask, so bit 62 is bit 62 - 32 = 30 here. It is
        // cleared first and set again only when both the actor and the shape want a response; the
        // other bits stay as they were.
        data.word1 &= ~(1u << 30);
        if (enabled && flag_source->has_contact_response(index))
            data.word1 |= 1u << 30;
        // data is a copy, so the change takes effect only once it is written back.
        shape.set_simulation_filter_data(data);
    });
    contact_response_enabled = enabled;
}

void Actor::set_kinematic(bool kinematic) {
    world->set_kinematic(this, kinematic);
}

// A PhysX pose holds rotation and position only, so the scale is put back on the three axis rows.
// Dividing by the row's length removes rounding from the conversion: with scale 2 and a row of
// length 0.999 the factor is about 2.002, and the row ends at length 2. Row 3, the position, is
// untouched.
Matrix4x4 Actor::pose() const {
    Matrix4x4 m = matrix4x4_from_px_transform(physx_actor->global_pose());
    const f32 scales[3] = {scale.x, scale.y, scale.z};
    for (int r = 0; r < 3; ++r) {
        Vector3 axis = math::row(m, r);
        math::set_row(m, r, math::scale(axis, scales[r] / math::length(axis)));
    }
    return m;
}

void Actor::teleport(const Matrix4x4& m) {
    // All twelve used values are checked before anything is written, so a refused pose leaves both
    // the scale and the PhysX pose as they were. The fourth column is not looked at.
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 3; ++c) {
            if (!std::isfinite(m.m[r][c])) {
                log_info("Physics", "Actor.teleport: the pose of \"%s\" is not finite; it stays",
                         IdHash32::to_string(IdHash32(name)));
                return;
            }
        }
    }
    // The row lengths are the scale, so an x row of (0, 3, 0) gives 3. They must be stored here
    // because the transform passed to PhysX cannot carry them.
    scale = {math::length(math::row(m, 0)), math::length(math::row(m, 1)),
             math::length(math::row(m, 2))};
    physx_actor->set_global_pose(px_transform_from_scaled_matrix4x4(m), true);
}

Vector3 Actor::center_of_mass() const {
    const physx::RigidDynamic* body = physx_actor->as_rigid_dynamic();
    // A static actor has no mass properties, so its position stands in for the centre of mass.
    if (!body)
        return math::row(pose(), 3);
    return math::transform_point(pose(), from_px(body->cmass_local_pose().p));
}

// PhysX divides an impulse by the mass, so 10 on a body of mass 2 adds a velocity of 5. The last
// argument wakes a sleeping body.
void Actor::add_impulse(const Vector3& impulse) {
    if (physx::RigidDynamic* body = physx_actor->as_rigid_dynamic())
        body->add_force(to_px(impulse), physx::ForceMode::impulse, true);
}

// p is in world space. An impulse that does not pass through the centre of mass also makes the
// body spin.
void Actor::add_impulse_at(const Vector3& impulse, const Vector3& p) {
    if (physx::RigidDynamic* body = physx_actor->as_rigid_dynamic())
        physx::rigid_body_add_force_at_pos(*body, to_px(impulse), to_px(p),
                                           physx::ForceMode::impulse, true);
}

// Unlike an impulse, a velocity change is independent of mass.
void Actor::add_velocity(const Vector3& velocity) {
    if (physx::RigidDynamic* body = physx_actor->as_rigid_dynamic())
        body->add_force(to_px(velocity), physx::ForceMode::velocity_change, true);
}

void Actor::add_velocity_at(const Vector3& velocity, const Vector3& p) {
    // The PhysX helper behind add_impulse_at takes forces and impulses but no velocity changes, so
    // the velocity is multiplied by the mass first: 3 on a body of mass 2 becomes an impulse of 6,
    // which gives its centre 3 again.
    if (physx::RigidDynamic* body = physx_actor->as_rigid_dynamic())
        add_impulse_at(math::scale(velocity, body->mass()), p);
}

void Actor::add_torque_impulse(const Vector3& torque) {
    if (physx::RigidDynamic* body = physx_actor->as_rigid_dynamic())
        body->add_torque(to_px(torque), physx::ForceMode::impulse, true);
}

void Actor::add_angular_velocity(const Vector3& angular_velocity) {
    if (physx::RigidDynamic* body = physx_actor->as_rigid_dynamic())
        body->add_torque(to_px(angular_velocity), physx::ForceMode::velocity_change, true);
}

namespace {

// The share of the hitting mass's velocity the body takes; none when both masses are 0.
f32 push_share(const physx::RigidDynamic& body, f32 mass) {
    f32 total = body.mass() + mass;
    // A mass of 20 hitting a body of 60 gives 20 / 80 = 0.25, so a push at velocity 8 adds 2. The
    // body's own velocity does not enter.
    return total > 0.0f ? mass / total : 0.0f;
}

} // namespace

void Actor::push(const Vector3& velocity, f32 mass) {
    if (physx::RigidDynamic* body = physx_actor->as_rigid_dynamic())
        add_velocity(math::scale(velocity, push_share(*body, mass)));
}

void Actor::push_at(const Vector3& velocity, f32 mass, const Vector3& p) {
    if (physx::RigidDynamic* body = physx_actor->as_rigid_dynamic())
        add_velocity_at(math::scale(velocity, push_share(*body, mass)), p);
}

ActorMaterialHit Actor::raycast_material(const Vector3& origin, const Vector3& direction,
                                         f32 max_distance) const {
    ActorMaterialHit result;
    // Starting at the limit makes the comparison below do two jobs: it keeps the nearest hit so
    // far and drops one exactly at max_distance. At equal distances the earlier shape wins, and a
    // miss returns max_distance.
    result.distance = max_distance;
    walk_shapes([&](physx::Shape& shape, u32) {
        physx::ShapeRaycastHit hit;
        if (!shape.raycast(to_px(origin), to_px(direction), max_distance, hit) ||
            !(hit.distance < result.distance))
            return;
        result.hit = true;
        result.distance = hit.distance;
        result.normal = from_px(hit.normal);
        const physx::Geometry& geometry = shape.geometry();
        // Height fields and triangle meshes carry a material per triangle; other shapes give -1.
        // The last branch is needed because a nearer box must overwrite the index left by terrain
        // hit behind it.
        if (geometry.type() == physx::GeometryType::height_field)
            result.material =
                geometry.height_field().field->triangle_material_index(hit.face_index);
        else if (geometry.type() == physx::GeometryType::triangle_mesh)
            result.material =
                geometry.triangle_mesh().mesh->triangle_material_index(hit.face_index);
        else
            result.material = -1;
    });
    return result;
}

namespace {

// Compares byte by byte in row-major order, so in a field 5 columns wide row 2, column 3 is sample
// 13. samples must hold as many entries as the field, which the caller checks first.
bool same_samples(const physx::HeightField& field, const void* samples) {
    const auto* bytes = static_cast<const u8*>(samples);
    for (u32 row = 0, i = 0; row < field.nb_rows(); ++row) {
        for (u32 column = 0; column < field.nb_columns(); ++column, ++i) {
            if (std::memcmp(&field.sample(row, column),
                            bytes + i * sizeof(physx::HeightFieldSample),
                            sizeof(physx::HeightFieldSample)) != 0)
                return false;
        }
    }
    return true;
}

} // namespace

// True means that the shape now has these heights, also when it had them already. No height field,
// another size or a failed PhysX call gives false.
bool Actor::update_height_field(const void* samples, u32 rows, u32 columns) {
    bool done = false, updated = false;
    walk_shapes([&](physx::Shape& shape, u32) {
        if (done || shape.geometry_type() != physx::GeometryType::height_field)
            return;
        // Set before the size check, so the first height field decides the outcome even when it is
        // refused; walk_shapes cannot stop early, and the later shapes return at once.
        done = true;
        physx::HeightFieldGeometry geometry = shape.geometry().height_field();
        physx::HeightField& field = *geometry.field;
        // Samples of another size would be read outside or leave the field half changed.
        if (field.nb_rows() != rows || field.nb_columns() != columns)
            return;
        // Everything but the samples is taken over from the present field, so an update changes
        // heights and sample materials but not the field's layout or settings.
        physx::HeightFieldDesc description;
        description.nb_rows = field.nb_rows();
        description.nb_columns = field.nb_columns();
        description.format = field.format();
        description.samples = {samples, sizeof(physx::HeightFieldSample)};
        description.thickness = field.thickness();
        description.convex_edge_threshold = field.convex_edge_threshold();
        description.flags = field.flags();
        // The collision shape reads the samples in place: no step may run while they change.
        physx_actor->wait_for_running_step();
        if (field.reference_count() > 1) {
            // The field is still the unit resource's, which every unit made from it shares: this
            // actor takes a field of its own, which the shape alone holds from then on. A unit
            // made with the resource's own heights keeps sharing them.
            if (same_samples(field, samples)) {
                updated = true;
                return;
            }
            physx::HeightField* own = physx_actor->physics().create_height_field(description);
            if (!own)
                return;
            geometry.field = own;
            updated = shape.set_geometry(geometry);
            // Creation left one reference with this function and set_geometry added the shape's.
            // Releasing ours leaves the count at 1, so the next update changes the field in place;
            // if set_geometry failed, this frees the field.
            own->release();
            return;
        }
        // PhysX needs the geometry set again after samples change, since the shape would otherwise
        // keep bounds computed from the old heights.
        updated = field.modify_samples(0, 0, description) && shape.set_geometry(geometry);
    });
    return updated;
}

} // namespace korvalin
