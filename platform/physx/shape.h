// A shape: one piece of an actor's collision geometry at a pose in the actor, with its materials,
// its simulation and query filter words and its flags.
//
// Where a shape lives in the collision library follows its flags: a simulation shape is a child
// of its actor's body, so it collides and (pair by pair, as the filter shader says) resolves its
// contacts; a trigger shape, and a shape only seen by queries, is a child of the actor's companion
// object, which follows the body and never resolves a contact; a shape with none of these flags
// lives in the layer alone (its own raycast still answers).
//
// Ownership: made by RigidActor::create_shape and released with its actor. A shape holds a
// reference on each of its materials and on its mesh or height field.
//
// Threads: main thread, while no step of the actor's scene runs.
//
// Failure: set_geometry refuses, as an invalid parameter, a geometry of another type or one that
// is not valid; nothing changes then.
#pragma once

#include "platform/physx/filtering.h"
#include "platform/physx/geometry.h"

#include <LinearMath/btTransform.h>

class btCollisionShape;

namespace korvalin::physx {

class Material;
class RigidActor;

enum ShapeFlag : uint32_t {
    shape_flag_simulation = 1,
    shape_flag_scene_query = 2,
    shape_flag_trigger = 4,
    shape_flag_visualization = 8,
    shape_flag_use_swept_bounds = 64,
};

// A ray's hit on one shape, in world space. face_index is the triangle of a triangle mesh or a
// height field (a height field numbers two per cell: 2 (row x columns + column), plus the cell's
// triangle that was hit, as HeightField::cell_triangle numbers them); 0 for the other kinds.
struct ShapeRaycastHit {
    Vec3 position;
    Vec3 normal;
    float distance = 0.0f;
    uint32_t face_index = 0;
};

class Shape {
public:
    Shape(const Shape&) = delete;
    Shape& operator=(const Shape&) = delete;

    RigidActor& actor() const { return *actor_; }
    GeometryType geometry_type() const { return geometry_.type(); }
    const Geometry& geometry() const { return geometry_; }
    bool set_geometry(const Geometry& geometry);
    // In the actor's frame.
    const Transform& local_pose() const { return local_pose_; }

    uint32_t flags() const { return flags_; }
    // Moves the shape between its actor's body and companion as its flags ask.
    void set_flag(ShapeFlag flag, bool value);

    FilterData simulation_filter_data() const { return simulation_filter_; }
    void set_simulation_filter_data(const FilterData& data);
    FilterData query_filter_data() const { return query_filter_; }
    void set_query_filter_data(const FilterData& data);

    uint16_t nb_materials() const { return material_count_; }
    Material* material(uint16_t index) const { return materials_[index]; }

    // Casts a ray of unit direction against this shape alone, at its actor's current pose; the
    // closest hit within max_distance, false when there is none.
    bool raycast(const Vec3& origin, const Vec3& direction, float max_distance,
                 ShapeRaycastHit& hit) const;

    void* user_data = nullptr;

private:
    friend class ObjectPairFilter;
    friend class RigidActor;
    friend class Scene;
    friend class SceneReports;
    friend struct PairCallbacks;
    friend class SceneQuery;
    enum class Placement : uint8_t { none, body, companion };

    Shape(RigidActor& actor, const Geometry& geometry, const Transform& local_pose, uint32_t flags);
    ~Shape();
    // False when the materials or the collision shape cannot be had.
    bool build(Material* const* materials, uint16_t material_count);
    bool build_bullet_shape();
    // Where the shape's flags say it belongs.
    Placement wanted_placement() const;
    // The shape's pose in the frame its collision shape is drawn in: the local pose, and for a
    // height field the offset that puts sample (0, 0) at the origin.
    btTransform bullet_local_pose() const;

    RigidActor* actor_;
    Geometry geometry_;
    Transform local_pose_;
    uint32_t flags_;
    FilterData simulation_filter_;
    FilterData query_filter_;
    Material** materials_ = nullptr;
    uint16_t material_count_ = 0;
    btCollisionShape* bullet_ = nullptr;
    btTransform bullet_offset_ = btTransform::getIdentity();
    Placement placement_ = Placement::none;
    int index_ = 0; // among its actor's shapes; contact points carry it
};

} // namespace korvalin::physx
