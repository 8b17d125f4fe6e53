// Actor: one physics body of a unit, with the shapes that give it collision geometry, and the
// queries that read that geometry back.
//
// Owned by its unit's physics world; main thread only. Shape and polygon indices are not checked:
// callers stay below num_shapes and the convex mesh's polygon count. A geometry query on a shape
// of another kind answers false (0 for the polygon queries) and leaves its out values alone.
#pragma once

#include "foundation/math/matrix.h"

namespace korvalin {

// Geometry kinds of a shape, numbered as the physics engine numbers them.
enum ShapeGeometryType : i32 {
    shape_geometry_sphere = 0,
    shape_geometry_plane = 1,
    shape_geometry_capsule = 2,
    shape_geometry_box = 3,
    shape_geometry_convex_mesh = 4,
    shape_geometry_triangle_mesh = 5,
    shape_geometry_height_field = 6,
};

// A triangle mesh (count triangles) or convex mesh (count polygons, 1-byte indices) shape; the
// vertices are packed positions; transform is the shape's world pose combined with its mesh scale.
struct ShapeMesh {
    const void* indices;
    u32 count;
    u32 index_size;
    const Vector3* vertices;
    Matrix4x4 transform;
};

struct ShapeHeightField {
    u32 rows;
    u32 columns;
    f32 row_scale;
    f32 column_scale;
};

// Stands in until physics is built: an actor without a body, so it has no shapes.
class Actor {
public:
    bool collision_enabled = false;

    bool is_static() const { return false; }
    bool is_kinematic() const { return false; }
    u32 num_shapes() const { return 0; }
    // -1: there is no shape to ask.
    i32 shape_type(u32) const { return -1; }
    bool shape_sphere(u32, Matrix4x4&, f32& /*radius*/) const { return false; }
    bool shape_capsule(u32, Matrix4x4&, f32& /*radius*/, f32& /*half_height*/) const {
        return false;
    }
    bool shape_box(u32, Matrix4x4&, Vector3& /*half_extents*/) const { return false; }
    bool shape_triangle_mesh(u32, ShapeMesh&) const { return false; }
    bool shape_convex_mesh(u32, ShapeMesh&) const { return false; }
    u16 convex_polygon_vertex_count(u32, u32 /*polygon*/) const { return 0; }
    u16 convex_polygon_index_base(u32, u32 /*polygon*/) const { return 0; }
    bool shape_height_field(u32, ShapeHeightField&) const { return false; }
    // The world-space surface point at sample coordinates (x, z).
    bool height_field_point(u32, f32 /*x*/, f32 /*z*/, Vector3&) const { return false; }
};

} // namespace korvalin
