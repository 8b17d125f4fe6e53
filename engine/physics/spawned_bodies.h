// Simple bodies made on request (the script table's spawned spheres, boxes and planes, a level's
// prototype boxes): the builders that append their one shape to an actor's shape list, and the
// flag source such bodies get, which answers from one shape-template flag word for every shape.
// The world keeps the bodies the script table spawns (PhysicsWorld::add_spawned_actor).
//
// Plain functions and values; main thread. A builder that cannot grow the list changes nothing and
// answers no_shape_index.
#pragma once

#include "foundation/containers/array.h"
#include "physics/actor_creation_description.h"
#include "physics/shape_flag_source.h"

namespace korvalin {

inline constexpr u32 no_shape_index = 0xFFFFFFFFu;

// Each appends a shape at the identity local pose with the material, the shape template's flag
// word and its collision filter; answers its index in shapes.
u32 add_sphere_shape(PodArray<ActorShapeDescription>& shapes, f32 radius,
                     const MaterialValues& material, const ShapeTemplate& shape_template);
u32 add_box_shape(PodArray<ActorShapeDescription>& shapes, const Vector3& half_extents,
                  const MaterialValues& material, const ShapeTemplate& shape_template);
// The body is the half space behind the plane through the actor's position with this normal.
u32 add_plane_shape(PodArray<ActorShapeDescription>& shapes, const Vector3& normal,
                    const MaterialValues& material, const ShapeTemplate& shape_template);

// trigger: flag 32; collides: neither flag 1 nor 32 (a trigger never collides); queryable: flag 8
// clear; contact response: flag 4 clear. Allocated from PhysicsWorld::allocator and handed to
// PhysicsWorld::create_actor, which gives it to the actor.
class FixedShapeFlags final : public ShapeFlagSource {
public:
    explicit FixedShapeFlags(u32 flags) : flags_(flags) {}

    bool is_trigger(u32) const override { return flags_ & shape_template_trigger; }
    bool collides(u32) const override {
        return !(flags_ & (shape_template_trigger | shape_template_no_simulation));
    }
    bool is_queryable(u32) const override { return !(flags_ & shape_template_no_scene_queries); }
    bool has_contact_response(u32) const override {
        return !(flags_ & shape_template_no_contact_response);
    }

private:
    u32 flags_;
};

} // namespace korvalin
