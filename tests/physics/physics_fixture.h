// Physics worlds for tests, and short ways to describe actors for them.
#pragma once

#include "foundation/memory/memory_globals.h"
#include "physics/actor.h"
#include "physics/actor_creation_description.h"
#include "physics/physics_sdk.h"
#include "physics/physx_world.h"
#include "physics/shape_flag_source.h"
#include "physics/spawned_bodies.h"
#include "platform/physx/scene.h"
#include "renderer/twins/line_object_set.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvalin::test {

// The offset sits in the fourth row, not the fourth column.
inline Matrix4x4 translation(f32 x, f32 y, f32 z) {
    Matrix4x4 m = Matrix4x4::identity();
    m.m[3][0] = x;
    m.m[3][1] = y;
    m.m[3][2] = z;
    return m;
}

// A shape that collides with every other such shape.
inline ActorShapeDescription shape_description(u32 kind, u32 flags = 0,
                                               const Matrix4x4& local = Matrix4x4::identity()) {
    ActorShapeDescription shape{};
    shape.kind = kind;
    shape.material = default_material_values;
    shape.flags = flags;
    // Both masks hold bit 0, so mask_a of one such shape meets mask_b of another.
    shape.filter = {1, 1};
    shape.local_pose = local;
    return shape;
}

inline ActorShapeDescription box_shape(const Vector3& half_extents, u32 flags = 0,
                                       const Matrix4x4& local = Matrix4x4::identity()) {
    ActorShapeDescription shape = shape_description(shape_kind_box, flags, local);
    shape.geometry.half_extents = half_extents;
    return shape;
}

inline ActorShapeDescription sphere_shape(f32 radius, u32 flags = 0,
                                          const Matrix4x4& local = Matrix4x4::identity()) {
    ActorShapeDescription shape = shape_description(shape_kind_sphere, flags, local);
    shape.geometry.radius = radius;
    return shape;
}

// The template flags of a plain dynamic body.
constexpr u32 dynamic = actor_template_dynamic;

// The description only points at the caller's shapes, so the vector must outlive it and must not
// be resized while it is in use.
inline ActorCreationDescription actor_description(const std::vector<ActorShapeDescription>& shapes,
                                                  u32 actor_flags = 0) {
    ActorCreationDescription description{};
    for (int i = 0; i < 3; ++i)
        description.contact_events[i] = description.trigger_events[i] = -1;
    description.shape_count = u32(shapes.size());
    description.shapes = shapes.data();
    description.body = default_actor_template;
    // Replaces the default template's flags altogether; the rest of the body, such as mass and
    // damping, keeps its defaults.
    description.body.flags = actor_flags;
    return description;
}

// Gives each test its own SDK and line object set. A world from make is not tracked, so the test
// has to destroy it through sdk before these members go.
class PhysicsWorldTest : public testing::Test {
protected:
    PhysicsSdk sdk{PhysxSettings{}};
    LineObjectSet lines{default_allocator()};

    PhysxWorld* make(const PhysicsSettings& settings = {}) {
        return static_cast<PhysxWorld*>(sdk.create_world(lines, settings));
    }
};

// An actor of world with one flag word for all its shapes.
inline Actor* create_actor(PhysxWorld& world, const std::vector<ActorShapeDescription>& shapes,
                           u32 actor_flags = 0, const Matrix4x4& pose = Matrix4x4::identity(),
                           u32 flag_word = 0) {
    // Comes from the world's own allocator and is passed on with the actor; nothing here keeps or
    // frees it.
    ShapeFlagSource* flags = make_object<FixedShapeFlags>(world.allocator(), flag_word);
    return world.create_actor(actor_description(shapes, actor_flags), flags, pose,  0,
                              7, 9);
}

// A world per test whose actors, made through create, go with it.
class ActorWorldTest : public PhysicsWorldTest {
protected:
    void SetUp() override { world = make(); }
    void TearDown() override {
        // Actors go before their world. One that a test destroys itself must not be in made, or it
        // would be destroyed twice here.
        for (Actor* actor : made)
            world->destroy_actor(actor);
        sdk.destroy_world(world);
    }
    Actor* create(const std::vector<ActorShapeDescription>& shapes, u32 actor_flags = 0,
                  const Matrix4x4& pose = Matrix4x4::identity(), u32 flag_word = 0) {
        Actor* actor = create_actor(*world, shapes, actor_flags, pose, flag_word);
        // A failed creation is returned as null but not remembered, so TearDown never meets a null
        // actor.
        if (actor)
            made.push_back(actor);
        return actor;
    }

    PhysxWorld* world = nullptr;
    std::vector<Actor*> made;
};

inline physx::Shape* shape_of(const Actor& actor, u32 index) {
    // Looks at no more than eight shapes, so index must be below 8. The array starts out null, and
    // a slot the actor doesn't fill stays that way.
    physx::Shape* shapes[8] = {};
    actor.shapes(shapes, 8);
    return shapes[index];
}

// Steps the PhysX scene directly, without PhysxWorld::update. Each simulate is paired with a
// blocking fetch_results, because PhysX allows no new step until the last one has been fetched.
inline void step(PhysxWorld& world, int count = 1) {
    for (int i = 0; i < count; ++i) {
        world.scene()->simulate(1.0f / 60.0f);
        world.scene()->fetch_results(true);
    }
}

} // namespace korvalin::test
