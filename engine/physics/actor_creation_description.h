// ActorCreationDescription: what PhysicsWorld::create_actor builds an actor from: its shapes,
// each with its geometry, material, shape-template flags, collision filter and pose in the actor,
// and the actor's body (an ActorTemplate) and flow events.
//
// Plain data that the caller owns; the meshes and height fields it names are the caller's too
// and must outlive the actors made from it.
#pragma once

#include "foundation/math/matrix.h"
#include "physics/collision_filter.h"
#include "physics/physics_properties.h"

namespace korvalin {

namespace physx {
class ConvexMesh;
class HeightField;
class TriangleMesh;
} // namespace physx

enum ShapeKind : u32 {
    shape_kind_sphere = 0,
    shape_kind_box = 1,
    shape_kind_capsule = 2,
    shape_kind_triangle_mesh = 3,
    shape_kind_convex_mesh = 4,
    shape_kind_height_field = 5,
    shape_kind_plane = 6,
};

struct HeightFieldShape {
    physx::HeightField* field;
    f32 height_scale;
    f32 row_scale;
    f32 column_scale;
    u8 four_materials; // the material in four slots
};

struct CapsuleShape {
    f32 radius;
    f32 height; // of the cylinder between the two caps
};

// By kind.
union ShapeGeometry {
    f32 radius;           // sphere
    Vector3 half_extents; // box
    CapsuleShape capsule; // capsule
    physx::TriangleMesh* triangle_mesh;
    physx::ConvexMesh* convex_mesh;
    HeightFieldShape height_field;
    Vector3 normal; // plane
};

struct ActorShapeDescription {
    u32 kind; // ShapeKind
    ShapeGeometry geometry;
    MaterialValues material;
    u32 flags; // ShapeTemplateFlag bits
    CollisionFilter filter;
    Matrix4x4 local_pose; // rows 0-2 the axes, row 3 the translation
};

struct ActorCreationDescription {
    i32 contact_events[3]; // begin, persist, end; -1 none
    i32 trigger_events[3]; // enter, leave, stay; -1 none
    u32 shape_count;
    const ActorShapeDescription* shapes;
    ActorTemplate body;
};

} // namespace korvalin
