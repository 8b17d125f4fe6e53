// Actor: the engine's record of one rigid actor of the physics layer (static, dynamic or
// kinematic) in a physics world: who owns it (the World's owner word and the node it follows), what the layer has
// no place for (its scale, three enable switches, the serial of persistent references, its places
// in the world's lists, its flow events), and the operations units, flow, plug-ins and scripts
// call on one actor.
//
// Ownership: records live in their world's ActorPool (actor_pool.h), which hands them out and
// takes them back; a record's address stays valid for the world's life, but a freed record is
// reused, which is what references and their serials are for (actor_reference.h). The actor owns
// its ShapeFlagSource. The layer actor's user data points back at the record.
//
// Threads: main thread only, between simulation steps.
//
// Failure: the operations that need a dynamic body (the velocities, impulses and pushes, the
// centre of mass) do nothing on a static actor; callers test is_dynamic first. teleport refuses a
// matrix that is not finite (logged; the actor stays). The plug-in shape queries given a shape of
// another kind, or a shape or polygon index past its count, answer none (false, -1 or 0) and leave
// their out values alone.
#pragma once

#include "foundation/math/matrix.h"
#include "script/script_handle.h"

namespace korvalin {

class PhysicsWorld;
class ShapeFlagSource;
struct NodePoses;
namespace physx {
class RigidActor;
class Shape;
} // namespace physx

// The type tag of a live record; 0 while it is free.
inline constexpr u32 actor_tag = 0x1CC84619;

// What Actor::raycast_material finds: the closest hit of the actor's shapes and the material of
// the triangle hit on a mesh or height field (-1 on any other kind).
struct ActorMaterialHit {
    bool hit = false;
    f32 distance = 0.0f; // the maximum distance when nothing is hit
    Vector3 normal = {0, 0, 0};
    i32 material = -1;
};

class Actor {
public:
    Actor(PhysicsWorld* world, physx::RigidActor* physx_actor, u64 owner, u32 name,
          ShapeFlagSource* flag_source);

    bool is_static() const;
    bool is_dynamic() const;
    bool is_kinematic() const;

    bool is_collision_enabled() const { return collision_enabled; }
    bool is_scene_query_enabled() const { return scene_query_enabled; }
    u32 num_shapes() const;
    // Up to capacity shapes into buffer, from the first; returns how many.
    u32 shapes(physx::Shape** buffer, u32 capacity) const;

    // Each walks every shape, unless the switch already has the value: disabling clears the
    // flag on every shape, enabling gives each shape its flag source's answer back.
    void set_collision_enabled(bool enabled);
    void set_scene_query_enabled(bool enabled);
    void set_contact_response_enabled(bool enabled);
    // Through the world, which keeps its lists (PhysicsWorld::set_kinematic).
    void set_kinematic(bool kinematic);

    // The world pose with the actor's scale on the axes.
    Matrix4x4 pose() const;
    // Moves the actor to m (and wakes it); the axes' lengths become the scale.
    void teleport(const Matrix4x4& m);
    Vector3 center_of_mass() const;

    void add_impulse(const Vector3& impulse);
    // p is a world point.
    void add_impulse_at(const Vector3& impulse, const Vector3& p);
    void add_velocity(const Vector3& velocity);
    void add_velocity_at(const Vector3& velocity, const Vector3& p);
    void add_torque_impulse(const Vector3& torque);
    void add_angular_velocity(const Vector3& angular_velocity);
    // As if hit by a mass moving at velocity: the body takes velocity x mass / (its mass + mass).
    void push(const Vector3& velocity, f32 mass);
    void push_at(const Vector3& velocity, f32 mass, const Vector3& p);

    // direction of unit length.
    ActorMaterialHit raycast_material(const Vector3& origin, const Vector3& direction,
                                      f32 max_distance) const;
    // Gives the first height-field shape the samples (4 bytes each, rows x columns, row by row)
    // and makes the shape take them; other shapes are not looked at. False, with nothing changed,
    // when the actor has no height field or its field has other counts than the samples. A field
    // still shared (the unit resource's, which every unit made from it starts with) is not
    // changed: the shape takes a copy with the samples, its own, which later updates change.
    bool update_height_field(const void* samples, u32 rows, u32 columns);

    // Shape geometry for native plug-ins, shapes numbered as shapes() lists them; poses are world
    // poses without the actor's scale (a mesh's pose carries its mesh scale). Mesh arrays point
    // into the layer's mesh and live as long as it.
    i32 shape_type(u32 shape) const;
    bool sphere_data(u32 shape, Matrix4x4& pose, f32& radius) const;
    bool capsule_data(u32 shape, Matrix4x4& pose, f32& radius, f32& half_height) const;
    bool box_data(u32 shape, Matrix4x4& pose, Vector3& half_extents) const;
    bool triangle_mesh_data(u32 shape, Matrix4x4& pose, const void*& triangles, u32& triangle_count,
                            const Vector3*& vertices, u32& vertex_stride, u32& index_size) const;
    bool height_field_info(u32 shape, u32& rows, u32& columns, f32& row_scale,
                           f32& column_scale) const;
    bool height_field_point(u32 shape, f32 row, f32 column, Vector3& position) const;
    bool convex_mesh_data(u32 shape, Matrix4x4& pose, const u8*& indices, u32& polygon_count,
                          const Vector3*& vertices, u32& vertex_stride, u32& index_size) const;
    u32 convex_polygon_vertex_count(u32 shape, u32 polygon) const;
    u32 convex_polygon_index_base(u32 shape, u32 polygon) const;

    u32 tag;
    u32 script_handle = no_script_handle; // script_handle.h: right after the tag
    union {
        PhysicsWorld* world; // while live
        Actor* next_free;    // while in the pool's free list
    };
    u32 name; // IdHash32
    // The node the actor follows or drives: null poses for none. The view is its owner's.
    const NodePoses* poses;
    i32 node;
    // What the World made the actor for (physics_owner_sink.h); 0 for an actor of no unit or level.
    u64 owner;
    i32 dynamic_index;   // in the world's dynamic actors, -1 when absent
    i32 kinematic_index; // in the world's kinematic actors, -1 when absent
    i32 serial;          // -1 until the first reference
    i32 contact_events[3];
    i32 trigger_events[3];
    bool level_flow;
    bool teleport_pending; // the next pose push sets the pose instead of a kinematic target
    Vector3 scale;
    physx::RigidActor* physx_actor;
    bool collision_enabled;
    bool scene_query_enabled;
    bool contact_response_enabled;
    ShapeFlagSource* flag_source;

private:
    template <class Apply> void walk_shapes(Apply apply) const;
};

// Shapes made from a description carry their description index, so that a description skipped
// at creation does not shift the flag-source answers of the shapes after it. Others are asked by
// their position.
void set_shape_source_index(physx::Shape& shape, u32 index);

} // namespace korvalin
