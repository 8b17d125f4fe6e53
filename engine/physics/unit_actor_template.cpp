/*
 * Turns a unit's stored actor records into the description a physics world creates an actor from,
 * and makes and releases the SDK meshes those records point to. The meshes have to be made before
 * a description is filled, because it copies their pointers and would otherwise carry null ones.
 * Templates and materials are looked up by id in the global properties, over defaults written
 * beforehand.
 */
#include "physics/unit_actor_template.h"

#include "physics/physics_properties.h"
#include "physics/physics_sdk.h"

#include <cstring>

namespace korvalin {

namespace {

ShapeGeometry shape_geometry(const UnitActorShape& shape) {
    ShapeGeometry geometry;
    // Clears every byte before one member is set, so a kind without a case below, such as a plane,
    // comes back as zeros.
    std::memset(&geometry, 0, sizeof geometry);
    const UnitShapeGeometry& stored = shape.geometry;
    switch (shape.kind) {
    case shape_kind_sphere:
        geometry.radius = stored.radius;
        break;
    case shape_kind_box:
        geometry.half_extents = stored.half_extents;
        break;
    case shape_kind_capsule:
        geometry.capsule = stored.capsule;
        break;
    case shape_kind_triangle_mesh:
        geometry.triangle_mesh = stored.triangle_mesh;
        break;
    case shape_kind_convex_mesh:
        geometry.convex_mesh = stored.convex_mesh;
        break;
    case shape_kind_height_field:
        geometry.height_field = {stored.height_field.field, stored.height_field.height_scale,
                                 stored.height_field.row_scale, stored.height_field.column_scale,
                                 stored.height_field.four_materials};
        break;
    default:
        break;
    }
    return geometry;
}

} // namespace

void unit_actor_description(const UnitActorTemplate& actor, ActorShapeDescription* shapes,
                            ActorCreationDescription& description) {
    const PhysicsProperties* properties = global_physics_properties();
    // The defaults go in first and stand when there are no properties or the id is not among them.
    description.body = default_actor_template;
    if (properties)
        properties->actor_template(actor.actor_template, description.body);
    for (u32 i = 0; i < actor.shapes.size(); ++i) {
        const UnitActorShape& shape = actor.shapes[i];
        ActorShapeDescription& out = shapes[i];
        out.kind = shape.kind;
        out.geometry = shape_geometry(shape);
        out.material = default_material_values;
        // Declared inside the loop so that a shape with an unknown template id gets the defaults,
        // not the values of the shape before it.
        ShapeTemplate shape_template = default_shape_template;
        if (properties) {
            properties->material(shape.material, out.material);
            properties->shape_template(shape.shape_template, shape_template);
        }
        out.flags = shape_template.flags;
        out.filter = shape_template.filter;
        out.local_pose = shape.local_pose;
    }
    description.shape_count = actor.shapes.size();
    description.shapes = shapes;
    // The six stored events split into two runs of three: i = 1 takes events[1], contact persist,
    // and events[4], trigger leave.
    for (u32 i = 0; i < 3; ++i) {
        description.contact_events[i] = actor.events[i];
        description.trigger_events[i] = actor.events[3 + i];
    }
    // Comes after the actor template lookup, which would otherwise overwrite this mass with its
    // own.
    if (actor.mass != 0.0f)
        description.body.mass = actor.mass;
}

bool unit_actor_is_dynamic(const UnitActorTemplate& actor) {
    ActorTemplate body = default_actor_template;
    if (const PhysicsProperties* properties = global_physics_properties())
        properties->actor_template(actor.actor_template, body);
    return body.flags & actor_template_dynamic;
}

// Meant to run once per template: the first run empties the cooked data, so a second would pass
// size 0 and overwrite the mesh pointers.
void create_physics_meshes(PhysicsSdk& sdk, UnitActorTemplate& actor) {
    for (u32 i = 0; i < actor.shapes.size(); ++i) {
        UnitActorShape& shape = actor.shapes[i];
        const u8* data = shape.cooked.data();
        u32 size = shape.cooked.size();
        switch (shape.kind) {
        case shape_kind_triangle_mesh:
            shape.geometry.triangle_mesh = sdk.create_triangle_mesh(data, size);
            break;
        case shape_kind_convex_mesh:
            shape.geometry.convex_mesh = sdk.create_convex_mesh(data, size);
            break;
        case shape_kind_height_field: {
            UnitHeightFieldGeometry& field = shape.geometry.height_field;
            // The height field also needs its grid size, which is kept in the record and not taken
            // from the cooked bytes here.
            field.field = sdk.create_height_field(data, size, field.rows, field.columns);
            break;
        }
        default:
            // Unlike the breaks above, this skips the resize below, so shapes without a mesh keep
            // their cooked data as it is.
            continue;
        }
        shape.cooked.resize(0);
    }
}

void release_physics_meshes(PhysicsSdk& sdk, UnitActorTemplate& actor) {
    for (u32 i = 0; i < actor.shapes.size(); ++i) {
        UnitShapeGeometry& geometry = actor.shapes[i].geometry;
        // The geometry is a union, so the kind decides which pointer may be read; for a sphere the
        // same bytes hold a radius.
        switch (actor.shapes[i].kind) {
        case shape_kind_triangle_mesh:
            if (geometry.triangle_mesh)
                sdk.release_triangle_mesh(geometry.triangle_mesh);
            // Cleared so that a second release finds nothing to give back.
            geometry.triangle_mesh = nullptr;
            break;
        case shape_kind_convex_mesh:
            if (geometry.convex_mesh)
                sdk.release_convex_mesh(geometry.convex_mesh);
            geometry.convex_mesh = nullptr;
            break;
        case shape_kind_height_field:
            if (geometry.height_field.field)
                sdk.release_height_field(geometry.height_field.field);
            geometry.height_field.field = nullptr;
            break;
        default:
            break;
        }
    }
}

} // namespace korvalin
