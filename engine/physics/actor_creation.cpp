// PhysxWorld::create_actor: an actor of the physics layer and its shapes from an actor creation
// description, and the engine's record of it.
#include "foundation/log.h"
#include "foundation/math/math_values.h"
#include "foundation/text/id_hash.h"
#include "physics/actor_creation_description.h"
#include "physics/physics_filter.h"
#include "physics/physics_sdk.h"
#include "physics/physx_world.h"
#include "physics/pose_conversions.h"
#include "physics/shape_flag_source.h"
#include "platform/physx/extensions.h"
#include "platform/physx/physics.h"
#include "platform/physx/scene.h"

#include <algorithm>
#include <cmath>

namespace korvalin {

namespace {

// Every primitive size grows by this: the skin the simulation keeps around a shape.
constexpr f32 skin = 0.025f;
constexpr f32 smallest_scale = 1e-5f;

} // namespace

// Gives the actor's scale along the shape's own axes. The scale is carried into the shape's frame
// by the rotation and its inverse, and the row lengths are the answer. A shape turned 90 degrees
// about z in an actor scaled (2, 1, 1) gets (1, 2, 1): its y axis lies along the actor's stretched
// x. The translation is cleared first, since it has no part in a scale.
Vector3 shape_axis_scale(const Matrix4x4& local_pose, const Vector3& actor_scale) {
    Matrix4x4 rotation = local_pose;
    math::set_row(rotation, 3, {0, 0, 0});
    Matrix4x4 scaling = Matrix4x4::identity();
    scaling.m[0][0] = actor_scale.x;
    scaling.m[1][1] = actor_scale.y;
    scaling.m[2][2] = actor_scale.z;
    Matrix4x4 m = math::multiply(math::multiply(rotation, scaling), Matrix4x4::inverse(rotation));
    Vector3 s = {math::length(math::row(m, 0)), math::length(math::row(m, 1)),
                 math::length(math::row(m, 2))};
    // The floor applies only when all three axes are tiny. A scale of (0, 1, 1) passes through as
    // it is.
    if (s.x <= smallest_scale && s.y <= smallest_scale && s.z <= smallest_scale)
        s = {smallest_scale, smallest_scale, smallest_scale};
    return s;
}

namespace {

// A rotation whose x axis is the normal; the other two complete it.
Matrix4x4 plane_pose(const Vector3& normal) {
    // The normal may have any length except zero, which could not be normalised.
    Vector3 x = math::scale(normal, 1 / math::length(normal));
    // The helper axis must not be near parallel to the normal, or the cross product would shrink
    // towards zero. For a normal of (0, 0, 2), x becomes (0, 0, 1), so the helper is (1, 0, 0), y
    // comes out as (0, -1, 0) and z as (1, 0, 0).
    Vector3 up = std::fabs(x.z) < 0.9f ? Vector3{0, 0, 1} : Vector3{1, 0, 0};
    Vector3 y = math::cross(up, x);
    y = math::scale(y, 1 / math::length(y));
    Matrix4x4 m = Matrix4x4::identity();
    math::set_row(m, 0, x);
    math::set_row(m, 1, y);
    math::set_row(m, 2, math::cross(x, y));
    return m;
}

// Besides limiting triggers, this list decides which kinds may collide on a dynamic actor.
bool may_be_trigger(u32 kind) {
    return kind == shape_kind_sphere || kind == shape_kind_box || kind == shape_kind_capsule ||
           kind == shape_kind_convex_mesh;
}

} // namespace

// Takes over flag_source: both failure paths delete it, and on success the record holds it. A
// shape that cannot be made is skipped without failing the actor, so the result may have fewer
// shapes than the description, or none. The order matters: shapes come before the mass, which is
// worked out from them, and before the switches, which walk them.
Actor* PhysxWorld::create_actor(const ActorCreationDescription& description,
                                ShapeFlagSource* flag_source, const Matrix4x4& pose, u64 owner,
                                u32 actor_name, u64 resource_name) {
    physx::Physics* physics = sdk_->physics();
    const char* name_text = IdHash32::to_string(IdHash32(actor_name));
    const char* resource_text = IdHash64::to_string(IdHash64(resource_name));
    bool dynamic = description.body.flags & actor_template_dynamic;
    // The layer's transform holds only rotation and position, so the scale is taken from the axes
    // here and worked into each shape's size and offset below.
    Vector3 actor_scale = {math::length(math::row(pose, 0)), math::length(math::row(pose, 1)),
                           math::length(math::row(pose, 2))};
    physx::Transform transform = px_transform_from_scaled_matrix4x4(pose);
    physx::RigidActor* body = nullptr;
    if (physics && scene_) {
        if (dynamic)
            body = physics->create_rigid_dynamic(transform);
        else
            body = physics->create_rigid_static(transform);
    }
    // Also reached when there is no physics or no scene, since body then stays null.
    if (!body) {
        log_info("Physics", "Invalid actor \"%s\" in %s: the physics cannot make it", name_text,
                 resource_text);
        delete_object(allocator_, flag_source);
        return nullptr;
    }

    // Mass comes only from shapes that simulate. These three gather whether there is one, the
    // average density so far and how many densities went into it.
    bool any_simulation = false;
    f32 density = 0.0f;
    u32 densities = 0;
    for (u32 i = 0; i < description.shape_count; ++i) {
        const ActorShapeDescription& shape = description.shapes[i];
        const ShapeGeometry& g = shape.geometry;
        bool missing_mesh = (shape.kind == shape_kind_triangle_mesh && !g.triangle_mesh) ||
                            (shape.kind == shape_kind_convex_mesh && !g.convex_mesh) ||
                            (shape.kind == shape_kind_height_field && !g.height_field.field);
        if (shape.kind > shape_kind_plane || missing_mesh) {
            log_info("Physics", "Invalid actor \"%s\" in %s: shape %u is skipped: %s", name_text,
                     resource_text, i,
                     missing_mesh ? "its mesh was not made" : "its kind is not a shape kind");
            continue;
        }
        Vector3 s = shape_axis_scale(shape.local_pose, actor_scale);
        Matrix4x4 local = shape.local_pose;
        Vector3 t = math::row(shape.local_pose, 3);
        // The offset lies in the actor's frame, so it takes the actor's scale directly and not the
        // one turned into the shape's axes.
        math::set_row(local, 3, {t.x * actor_scale.x, t.y * actor_scale.y, t.z * actor_scale.z});

        physx::Geometry geometry = physx::SphereGeometry{0.0f};
        switch (shape.kind) {
        case shape_kind_sphere:
            // A sphere cannot stretch, so it takes the mean of the three scales: radius 0.5 at
            // scale (1, 2, 3) gives 2 x 0.5 + 0.025 = 1.025.
            geometry = physx::SphereGeometry{(s.x + s.y + s.z) / 3 * g.radius + skin};
            break;
        case shape_kind_box:
            geometry =
                physx::BoxGeometry{{s.x * g.half_extents.x + skin, s.y * g.half_extents.y + skin,
                                    s.z * g.half_extents.z + skin}};
            break;
        case shape_kind_capsule: {
            // Capsules lie along the shape's x axis.
            f32 radius = (s.y + s.z) / 2 * g.capsule.radius;
            // The whole length, caps included, is scaled along x, and the new caps are taken off
            // again. Radius 0.5 and height 1 at scale (2, 1, 1) give 4 - 1 = 3, so a half height
            // of 1.5 plus the skin. At scale (1, 3, 3) the caps alone need 3 of a length of 2; the
            // negative rest is clamped to 0 and the capsule is close to a sphere.
            f32 length = (2 * g.capsule.radius + g.capsule.height) * s.x - 2 * radius;
            geometry = physx::CapsuleGeometry{radius + skin, std::max(0.0f, length) / 2 + skin};
            break;
        }
        case shape_kind_triangle_mesh:
            // Meshes take their scale through the geometry and get no skin.
            geometry = physx::TriangleMeshGeometry{g.triangle_mesh, {{s.x, s.y, s.z}, {}}};
            break;
        case shape_kind_convex_mesh:
            geometry = physx::ConvexMeshGeometry{g.convex_mesh, {{s.x, s.y, s.z}, {}}};
            break;
        case shape_kind_height_field: {
            const HeightFieldShape& field = g.height_field;
            geometry = physx::HeightFieldGeometry{field.field, s.y * field.height_scale,
                                                  s.x * field.row_scale, s.z * field.column_scale};
            math::set_row(local, 3, {t.x * s.z, t.y * s.x, t.z * s.y});
            break;
        }
        case shape_kind_plane:
            // A plane has no size to scale. The layer's plane faces along its own x axis, so the
            // normal is expressed through the pose.
            geometry = physx::Geometry::plane();
            local = math::multiply(plane_pose(g.normal), local);
            break;
        }

        // Without a material the shape is dropped with no message.
        physx::Material* material = material_for(shape.material);
        if (!material)
            continue;
        // The same material fills all four slots; only a height field that asks for four uses more
        // than the first.
        physx::Material* slots[4] = {material, material, material, material};
        bool four = shape.kind == shape_kind_height_field && g.height_field.four_materials;

        bool simulation = false, trigger = false;
        // Either flag keeps the shape out of the simulation. A trigger of a kind that cannot be
        // one is still created, as neither a trigger nor a colliding shape, and may still answer
        // scene queries.
        if (shape.flags & (shape_template_trigger | shape_template_no_simulation)) {
            if ((shape.flags & shape_template_trigger) && !may_be_trigger(shape.kind))
                log_info("Physics",
                         "Invalid actor \"%s\" in %s: Trigger shapes cannot be triangle meshes or "
                         "height fields. Make the shape static and disable its trigger state.",
                         name_text, resource_text);
            else
                trigger = shape.flags & shape_template_trigger;
        } else if (may_be_trigger(shape.kind) || !dynamic) {
            simulation = true;
        } else {
            // The shape is still made, only without collision, so scene queries can find it.
            log_info("Physics",
                     "Invalid actor \"%s\" in %s: Collision is not supported for dynamic triangle "
                     "meshes, height fields or planes. Make the shape static or disable collision "
                     "for it.",
                     name_text, resource_text);
        }
        u32 flags = physx::shape_flag_visualization;
        if (simulation)
            flags |= physx::shape_flag_simulation;
        if (trigger)
            flags |= physx::shape_flag_trigger;
        // A trigger is kept out of scene queries whatever its template says.
        if (!trigger && !(shape.flags & shape_template_no_scene_queries))
            flags |= physx::shape_flag_scene_query;
        if (shape.flags & shape_template_swept)
            flags |= physx::shape_flag_use_swept_bounds;

        physx::Shape* made = body->create_shape(geometry, slots, four ? 4 : 1,
                                                px_transform_from_matrix4x4(local), flags);
        if (!made)
            continue;
        // Uses the description index i, not the count of shapes made, because skipped descriptions
        // leave gaps.
        set_shape_source_index(*made, i);
        made->set_query_filter_data(shape_query_filter_data(shape.filter));
        made->set_simulation_filter_data(shape_simulation_filter_data(shape.filter, shape.flags));

        // Triggers and shapes without collision add nothing to the body's mass.
        if (!simulation)
            continue;
        any_simulation = true;
        // A mass of 0 in the template means that the mass is to come from the shapes' densities.
        if (dynamic && description.body.mass == 0.0f) {
            f32 d = shape.material.density;
            if (densities == 0) {
                density = d;
            } else if (d != density) {
                log_info("PhysicsWorld", "create_actor: Shape density varies. Using average.");
                // A running average per shape, not weighted by volume. Densities 1000, 2000 and
                // 3000 give 1000, then 1500, then (2 x 1500 + 3000) / 3 = 2000. A density equal to
                // the average leaves it unchanged and is only counted.
                density = (f32(densities) * density + d) / f32(densities + 1);
            }
            ++densities;
        }
    }

    if (physx::RigidDynamic* rigid = body->as_rigid_dynamic()) {
        const ActorTemplate& b = description.body;
        if (any_simulation) {
            // The first source that applies wins: the template's inertia, then its mass, then the
            // density gathered from the shapes.
            if (math::length(b.inertia) != 0.0f) {
                // Keeps the smallest axis from falling too far below the largest. Inertia (10, 1,
                // 4) with a ratio of 0.2 has a floor of 2 and becomes (10, 2, 4).
                f32 floor = b.min_inertia_ratio * std::max({b.inertia.x, b.inertia.y, b.inertia.z});
                rigid->set_mass_space_inertia_tensor({std::max(b.inertia.x, floor),
                                                      std::max(b.inertia.y, floor),
                                                      std::max(b.inertia.z, floor)});
            } else if (b.mass > 0.0f) {
                physx::rigid_body_set_mass_and_update_inertia(*rigid, b.mass);
            } else if (density > 0.0f) {
                physx::rigid_body_update_mass_and_inertia(*rigid, density);
            }
        }
        rigid->set_linear_damping(b.linear_damping);
        rigid->set_angular_damping(b.angular_damping);
        rigid->set_rigid_dynamic_flag(physx::rigid_dynamic_flag_kinematic,
                                      b.flags & actor_template_kinematic);
    }
    body->set_actor_flag(physx::actor_flag_send_sleep_notifies, true);
    if (description.body.flags & actor_template_gravity_disabled)
        body->set_actor_flag(physx::actor_flag_disable_gravity, true);
    scene_->add_actor(*body);

    Actor* actor = actors_.allocate(this, body, owner, actor_name, flag_source);
    if (!actor) {
        log_info("Physics", "Invalid actor \"%s\" in %s: no memory for its record", name_text,
                 resource_text);
        // Releasing the body also takes it out of the scene it was just added to. The pool did not
        // take the flag source, so it is deleted here.
        body->release();
        delete_object(allocator_, flag_source);
        return nullptr;
    }
    // The way back from a layer actor to its record.
    body->user_data = actor;
    actor->scale = actor_scale;
    // Done only now because the switch clears flags on shapes that must already exist.
    if (description.body.flags & actor_template_collision_disabled)
        actor->set_collision_enabled(false);
    if (description.body.flags & actor_template_no_contact_response)
        actor->set_contact_response_enabled(false);
    enter_body_list(actor);
    for (int i = 0; i < 3; ++i) {
        actor->contact_events[i] = description.contact_events[i];
        actor->trigger_events[i] = description.trigger_events[i];
    }
    return actor;
}

} // namespace korvalin
