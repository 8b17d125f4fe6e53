/*
 * Builds shape descriptions for simple bodies: each public builder fills the geometry member its
 * kind uses and hands it to one shared append, which adds the template's flags and filter and
 * works out the index to answer.
 */
#include "physics/spawned_bodies.h"

namespace korvalin {

namespace {

u32 add_shape(PodArray<ActorShapeDescription>& shapes, u32 kind, const ShapeGeometry& geometry,
              const MaterialValues& material, const ShapeTemplate& shape_template) {
    ActorShapeDescription shape{};
    shape.kind = kind;
    shape.geometry = geometry;
    shape.material = material;
    shape.flags = shape_template.flags;
    shape.filter = shape_template.filter;
    shape.local_pose = Matrix4x4::identity();
    // Taken before the append, when the size is still the position the new shape will get.
    u32 index = shapes.size();
    shapes.push_back(shape);
    // A size that did not move means push_back could not grow the list; on an empty list a success
    // takes it from 0 to 1 and answers 0.
    return shapes.size() == index ? no_shape_index : index;
}

} // namespace

u32 add_sphere_shape(PodArray<ActorShapeDescription>& shapes, f32 radius,
                     const MaterialValues& material, const ShapeTemplate& shape_template) {
    ShapeGeometry geometry{};
    geometry.radius = radius;
    return add_shape(shapes, shape_kind_sphere, geometry, material, shape_template);
}

u32 add_box_shape(PodArray<ActorShapeDescription>& shapes, const Vector3& half_extents,
                  const MaterialValues& material, const ShapeTemplate& shape_template) {
    ShapeGeometry geometry{};
    geometry.half_extents = half_extents;
    return add_shape(shapes, shape_kind_box, geometry, material, shape_template);
}

u32 add_plane_shape(PodArray<ActorShapeDescription>& shapes, const Vector3& normal,
                    const MaterialValues& material, const ShapeTemplate& shape_template) {
    ShapeGeometry geometry{};
    // The normal goes in as the caller gave it and is not brought to unit length here.
    geometry.normal = normal;
    return add_shape(shapes, shape_kind_plane, geometry, material, shape_template);
}

} // namespace korvalin
