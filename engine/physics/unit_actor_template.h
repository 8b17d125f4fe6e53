// The physics records of a unit resource: actor templates with their shapes, joint and mover
// templates. The unit resource reads and owns them; physics worlds build actors, joints and
// movers from them, and the shapes' meshes are made from their cooked data while the resource is
// brought in.
//
// Plain records; the shapes array uses the resource's allocator. Main thread for the mesh
// functions. Failure: a mesh that physics cannot make from its cooked data stays null (the SDK
// reports it); the cooked bytes are dropped either way.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "physics/actor_creation_description.h"

namespace korvalin {

class PhysicsSdk;

struct UnitHeightFieldGeometry {
    physx::HeightField* field;
    u32 columns;
    u32 rows;
    f32 height_scale;
    f32 row_scale;
    f32 column_scale;
    u8 four_materials; // the shape's material in four material slots
};

// 32 bytes by kind; the meshes and the height field are null until the resource is brought in.
union UnitShapeGeometry {
    f32 radius;
    Vector3 half_extents;
    CapsuleShape capsule;
    physx::TriangleMesh* triangle_mesh;
    physx::ConvexMesh* convex_mesh;
    UnitHeightFieldGeometry height_field;
    u8 bytes[32];
};
static_assert(sizeof(UnitShapeGeometry) == 32);

struct UnitActorShape {
    explicit UnitActorShape(Allocator& allocator) : cooked(allocator) {}

    u32 kind = 0; // ShapeKind; the mesh kinds carry their geometry in the cooked data
    UnitShapeGeometry geometry = {};
    u32 material = 0;       // PhysicsProperties material id
    u32 shape_template = 0; // PhysicsProperties shape template id
    Matrix4x4 local_pose = {};
    PodArray<u8> cooked; // emptied (size 0) once the mesh is made
    u32 further_word = 0;
};

struct UnitActorTemplate {
    explicit UnitActorTemplate(Allocator& allocator) : shapes(allocator) {}

    u32 name = 0;           // IdHash32
    u32 actor_template = 0; // PhysicsProperties actor template id
    u32 node = 0;           // IdHash32 of the node the actor follows
    f32 mass = 0.0f;        // 0: the actor template's mass
    Array<UnitActorShape> shapes;
    // Flow events: contact begin, persist, end; trigger enter, leave, stay; -1 none.
    i32 events[6] = {};
    u8 create_with_unit = 1;
};

// A joint between two actors of a unit, or an actor and the world (actor name 0).
struct JointTemplate {
    u32 name = 0;
    u8 create_with_unit = 1;
    u32 first_actor = 0;
    u32 second_actor = 0;
    Vector3 frames[8] = {{1, 0, 0}, {1, 0, 0}, {0, 0, 1}, {0, 0, 1},
                         {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    f32 break_force = 3.4028235e38f;
    f32 break_torque = 3.4028235e38f;
    u32 further_word = 0;
    u32 type = 0;
    // Type 0: Vector3, three u32, three Vector3 (15 words); type 1: four u32 and a Vector3;
    // type 5: two u32 and a Vector3; other types none.
    u32 parameters[15] = {};
};

struct MoverTemplate {
    u32 name = 0;
    f32 height = 2.0f;
    f32 radius = 0.5f;
    u32 collision_filter = 0; // IdHash32 of a PhysicsProperties collision filter
    f32 max_slope_cosine = 0.707f;
    i32 actor_event = -1;
    i32 mover_event = -1;
};
static_assert(sizeof(MoverTemplate) == 28);

// Parameter words a joint type carries in the data.
inline u32 joint_parameter_words(u32 type) {
    return type == 0 ? 15 : type == 1 ? 7 : type == 5 ? 5 : 0;
}

// Fills description from the template, its shapes and the global physics properties (the body
// and each shape's material, flags and filter; a missing id gives the defaults): shapes must hold
// one entry per shape of the template and outlive the description. A template mass other than 0
// replaces the body's.
void unit_actor_description(const UnitActorTemplate& actor, ActorShapeDescription* shapes,
                            ActorCreationDescription& description);
// Whether the properties' actor template the actor names is dynamic.
bool unit_actor_is_dynamic(const UnitActorTemplate& actor);

// Makes the triangle meshes, convex meshes and height fields of the template's shapes from their
// cooked data, and empties the cooked data (its memory stays with the resource).
void create_physics_meshes(PhysicsSdk& sdk, UnitActorTemplate& actor);
// Releases every mesh that create_physics_meshes made and clears its slot.
void release_physics_meshes(PhysicsSdk& sdk, UnitActorTemplate& actor);

} // namespace korvalin
