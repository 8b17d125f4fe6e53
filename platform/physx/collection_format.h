// The serialised form of a collection: objects in order, each made when the collection is read,
// each known by its position (its collection index). Data tools write it and the layer reads it
// back (collection.h). Little-endian throughout.
//
// Header: tag, version, object count. Then each object: kind (CollectionKind), body size in bytes,
// body. Bodies by kind (u32 and f32 words; a pose is a Transform, 7 f32: q x y z w, p x y z):
//
//   material          static friction, dynamic friction, restitution, friction combine,
//                     restitution combine (CombineMode)
//   triangle mesh     a cooked triangle mesh (cooked_format.h), the whole body
//   convex mesh       a cooked convex mesh, the whole body
//   height field      a cooked height field, the whole body
//   rigid static      pose
//   rigid dynamic     pose, flags (collection_dynamic_*), mass (0: 1, else the shapes' inertia
//                     at that mass), linear damping, angular damping
//   shape             actor, geometry type (GeometryType), 4 geometry words, local pose, shape
//                     flags (ShapeFlag), 4 simulation filter words, 4 query filter words, material
//                     count (1 to 4), that many materials. Geometry words: sphere radius; box half
//                     extents; capsule radius, half height; plane none; convex or triangle mesh
//                     the mesh, then its scale x y z; height field the field, then height, row and
//                     column scale. Unused words are 0.
//   spherical joint   actor 0, actor 1, frame 0, frame 1, break force, break torque, flags
//                     (collection_joint_*), cone y angle, cone z angle, cone contact distance
//
// A reference to another object is a u32: an index below the referring object's own in the same
// collection, or with collection_user_reference set, an index into the user references the reader
// is given (objects of another collection, shared by several). A joint's actor may be
// collection_no_object: the world. An actor reference always names an actor of the same
// collection.
//
// Constants and plain structs only; any thread.
#pragma once

#include "platform/physx/cooked_format.h"

namespace korvalin::physx {

constexpr uint32_t collection_tag = cooked_tag('K', 'C', 'O', 'L');
constexpr uint32_t collection_version = 1;
constexpr uint32_t collection_header_bytes = 3 * 4;
constexpr uint32_t collection_object_header_bytes = 2 * 4;

enum class CollectionKind : uint32_t {
    none = 0,
    material = 1,
    triangle_mesh = 2,
    convex_mesh = 3,
    height_field = 4,
    rigid_static = 5,
    rigid_dynamic = 6,
    shape = 7,
    spherical_joint = 8,
};

constexpr uint32_t collection_user_reference = 0x80000000u;
constexpr uint32_t collection_no_object = 0xffffffffu;

constexpr uint32_t collection_dynamic_kinematic = 1;
constexpr uint32_t collection_dynamic_no_gravity = 2;

constexpr uint32_t collection_joint_limit_enabled = 1;

constexpr uint32_t collection_material_bytes = 5 * 4;
constexpr uint32_t collection_static_bytes = 7 * 4;
constexpr uint32_t collection_dynamic_bytes = 7 * 4 + 4 * 4;
// Without its materials.
constexpr uint32_t collection_shape_bytes = (2 + 4 + 7 + 1 + 4 + 4 + 1) * 4;
constexpr uint32_t collection_shape_max_materials = 4;
constexpr uint32_t collection_joint_bytes = (2 + 14 + 3 + 3) * 4;

} // namespace korvalin::physx
