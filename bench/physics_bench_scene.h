// What the physics benchmarks build their scenes from: a bumpy ground mesh in the data writer's
// text, poses, and shape descriptions that collide with each other.
#pragma once

#include "physics/actor.h"
#include "physics/actor_creation_description.h"
#include "physics/physx_world.h"
#include "physics/spawned_bodies.h"
#include "platform/physx/physx.h"

#include <btBulletCollisionCommon.h>
#include <cmath>
#include <string>

namespace korvalin::bench {

// The ground's height at vertex (x, y) of the grid, counted from its corner.
inline f32 bumpy_height(f32 amplitude, f32 x, f32 y) {
    return amplitude * std::sin(x * 0.9f) * std::cos(y * 0.7f);
}

// A cells x cells mesh of 1 m cells, two triangles each, centred on the origin at z = 0 and
// bumped by up to amplitude.
inline std::string bumpy_ground(int cells, f32 amplitude) {
    std::string text;
    for (int y = 0; y <= cells; ++y)
        for (int x = 0; x <= cells; ++x)
            text += "vertex " + std::to_string(x - cells / 2) + " " +
                    std::to_string(y - cells / 2) + " " +
                    std::to_string(bumpy_height(amplitude, f32(x), f32(y))) + "\n";
    for (int y = 0; y < cells; ++y) {
        for (int x = 0; x < cells; ++x) {
            int a = y * (cells + 1) + x, b = a + 1, c = a + cells + 1, d = c + 1;
            text += "triangle " + std::to_string(a) + " " + std::to_string(b) + " " +
                    std::to_string(d) + "\n";
            text += "triangle " + std::to_string(a) + " " + std::to_string(d) + " " +
                    std::to_string(c) + "\n";
        }
    }
    return text;
}

inline Matrix4x4 at(f32 x, f32 y, f32 z) {
    Matrix4x4 m = Matrix4x4::identity();
    m.m[3][0] = x;
    m.m[3][1] = y;
    m.m[3][2] = z;
    return m;
}

// A shape of the default material that collides with every other such shape; the caller sets its
// geometry.
inline ActorShapeDescription solid_shape(u32 kind) {
    ActorShapeDescription shape{};
    shape.kind = kind;
    shape.material = default_material_values;
    shape.filter = {1, 1};
    shape.local_pose = Matrix4x4::identity();
    return shape;
}

// An engine actor of one shape, no unit or level, every shape solid; events: it asks for contact
// begin, persist and end. Null when the world refuses it.
inline Actor* create_one_shape_actor(PhysxWorld& world, const ActorShapeDescription& shape,
                                     u32 actor_flags, const Matrix4x4& pose, bool events) {
    ActorCreationDescription description{};
    for (int i = 0; i < 3; ++i) {
        description.contact_events[i] = events ? i + 1 : -1;
        description.trigger_events[i] = -1;
    }
    description.shape_count = 1;
    description.shapes = &shape;
    description.body = default_actor_template;
    description.body.flags = actor_flags;
    return world.create_actor(description, make_object<FixedShapeFlags>(world.allocator(), 0u),
                              pose, 0, 0, 0);
}

// The collision shape of an actor of one shape, and its place in the actor's collision object:
// the body's own shape, or the only child of its compound.
inline btCollisionShape* engine_shape_of(const Actor& actor, btTransform& in_object) {
    btCollisionShape* shape = actor.physx_actor->bullet_object()->getCollisionShape();
    in_object.setIdentity();
    if (!shape->isCompound())
        return shape;
    auto* compound = static_cast<btCompoundShape*>(shape);
    in_object = compound->getChildTransform(0);
    return compound->getChildShape(0);
}

// Where the collision shape of an actor of one shape is in the world.
inline btTransform engine_shape_pose(const Actor& actor) {
    btTransform in_object;
    engine_shape_of(actor, in_object);
    return actor.physx_actor->bullet_object()->getWorldTransform() * in_object;
}

// A plain copy, for the library's own world, of the collision shape of an actor of one shape:
// its box (skin included), its hull, or the tree of mesh. The caller owns it.
inline btCollisionShape* raw_copy_of(const Actor& actor, physx::TriangleMesh* mesh) {
    btTransform in_object;
    btCollisionShape* engine_shape = engine_shape_of(actor, in_object);
    if (auto* box = dynamic_cast<btBoxShape*>(engine_shape))
        return new btBoxShape(box->getHalfExtentsWithMargin());
    if (auto* hull = dynamic_cast<btConvexHullShape*>(engine_shape)) {
        auto* copy = new btConvexHullShape(&hull->getUnscaledPoints()->x(), hull->getNumPoints(),
                                           sizeof(btVector3));
        copy->setMargin(hull->getMargin());
        return copy;
    }
    return new btBvhTriangleMeshShape(mesh->bullet_shape()->getMeshInterface(), true);
}

// Takes every object out of the library's world and deletes it.
inline void delete_objects(btCollisionWorld& world) {
    for (int i = world.getNumCollisionObjects() - 1; i >= 0; --i) {
        btCollisionObject* object = world.getCollisionObjectArray()[i];
        world.removeCollisionObject(object);
        delete object;
    }
}

} // namespace korvalin::bench
