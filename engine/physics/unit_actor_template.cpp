#include "physics/unit_actor_template.h"

#include "physics/physics_sdk.h"

namespace korvalin {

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
            field.field = sdk.create_height_field(data, size, field.rows, field.columns);
            break;
        }
        default:
            continue;
        }
        shape.cooked.resize(0);
    }
}

void release_physics_meshes(PhysicsSdk& sdk, UnitActorTemplate& actor) {
    for (u32 i = 0; i < actor.shapes.size(); ++i) {
        UnitShapeGeometry& geometry = actor.shapes[i].geometry;
        switch (actor.shapes[i].kind) {
        case shape_kind_triangle_mesh:
            if (geometry.triangle_mesh)
                sdk.release_triangle_mesh(geometry.triangle_mesh);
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
