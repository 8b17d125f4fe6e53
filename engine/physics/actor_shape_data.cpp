// Actor's shape geometry queries, which the plug-in unit API hands to native plug-ins.
#include "foundation/math/math_values.h"
#include "physics/actor.h"
#include "physics/pose_conversions.h"
#include "platform/physx/convex_mesh.h"
#include "platform/physx/height_field.h"
#include "platform/physx/rigid_actor.h"
#include "platform/physx/triangle_mesh.h"

namespace korvalin {

namespace {

// The shape at index, null past the count.
const physx::Shape* shape_at(const physx::RigidActor& actor, u32 index) {
    // One slot is requested starting at index, so a valid index returns 1 and fills the pointer,
    // while one past the last shape returns 0 and ends as null.
    physx::Shape* shape = nullptr;
    return actor.get_shapes(&shape, 1, index) == 1 ? shape : nullptr;
}

// The type test must come before a caller reads the geometry as a sphere, box or mesh. A missing
// shape and a shape of another type both come back as null.
const physx::Shape* shape_of_type(const physx::RigidActor& actor, u32 index,
                                  physx::GeometryType type) {
    const physx::Shape* shape = shape_at(actor, index);
    return shape && shape->geometry_type() == type ? shape : nullptr;
}

// The shape's world pose: its local pose, then the actor's (without the actor's scale).
Matrix4x4 world_pose(const physx::Shape& shape) {
    // Row vectors make the left factor apply first. With no rotation, a local offset of 1 on x
    // under an actor at x = 10 lands at 11.
    return math::multiply(matrix4x4_from_px_transform(shape.local_pose()),
                          matrix4x4_from_px_transform(shape.actor().global_pose()));
}

// A mesh's vertices are scaled along the scale's rotated axes before the shape's pose.
Matrix4x4 mesh_pose(const physx::Shape& shape, const physx::MeshScale& scale) {
    Matrix4x4 rotation = matrix4x4_from_px_transform({scale.rotation, {}});
    Matrix4x4 scaling = Matrix4x4::identity();
    scaling.m[0][0] = scale.scale.x;
    scaling.m[1][1] = scale.scale.y;
    scaling.m[2][2] = scale.scale.z;
    // Read left to right: undo the rotation, stretch, rotate back. With an identity rotation, a
    // scale of (2, 1, 1) takes (3, 4, 5) to (6, 4, 5).
    Matrix4x4 m = math::multiply(math::multiply(Matrix4x4::inverse(rotation), scaling), rotation);
    // The scale has to precede the world pose, or it would stretch the shape's position as well.
    return math::multiply(m, world_pose(shape));
}

} // namespace

// The result is the geometry type's enum value, or -1 when the index has no shape.
i32 Actor::shape_type(u32 shape) const {
    const physx::Shape* s = shape_at(*physx_actor, shape);
    return s ? i32(s->geometry_type()) : -1;
}

// Outputs are written after the type check, so a false return leaves them untouched. The other
// bool queries below keep the same rule.
bool Actor::sphere_data(u32 shape, Matrix4x4& pose, f32& radius) const {
    const physx::Shape* s = shape_of_type(*physx_actor, shape, physx::GeometryType::sphere);
    if (!s)
        return false;
    pose = world_pose(*s);
    radius = s->geometry().sphere().radius;
    return true;
}

// The axis is the pose's local x, and half_height stops at the cap centres: half_height 2 with
// radius 0.5 is 5 long end to end.
bool Actor::capsule_data(u32 shape, Matrix4x4& pose, f32& radius, f32& half_height) const {
    const physx::Shape* s = shape_of_type(*physx_actor, shape, physx::GeometryType::capsule);
    if (!s)
        return false;
    pose = world_pose(*s);
    radius = s->geometry().capsule().radius;
    half_height = s->geometry().capsule().half_height;
    return true;
}

bool Actor::box_data(u32 shape, Matrix4x4& pose, Vector3& half_extents) const {
    const physx::Shape* s = shape_of_type(*physx_actor, shape, physx::GeometryType::box);
    if (!s)
        return false;
    pose = world_pose(*s);
    half_extents = from_px(s->geometry().box().half_extents);
    return true;
}

// The pointers lead into the mesh's own buffers, so they must not outlive it. Vertices are
// unscaled; pose carries the mesh scale. The count is of triangles, so 12 means 36 indices.
bool Actor::triangle_mesh_data(u32 shape, Matrix4x4& pose, const void*& triangles,
                               u32& triangle_count, const Vector3*& vertices, u32& vertex_stride,
                               u32& index_size) const {
    const physx::Shape* s = shape_of_type(*physx_actor, shape, physx::GeometryType::triangle_mesh);
    if (!s)
        return false;
    const physx::TriangleMeshGeometry& g = s->geometry().triangle_mesh();
    pose = mesh_pose(*s, g.scale);
    triangles = g.mesh->triangles();
    triangle_count = g.mesh->nb_triangles();
    // The cast below walks the mesh's vertices as Vector3, which needs equal element sizes; the
    // convex query's cast depends on this too.
    static_assert(sizeof(physx::Vec3) == sizeof(Vector3));
    vertices = reinterpret_cast<const Vector3*>(g.mesh->vertices());
    vertex_stride = sizeof(Vector3);
    index_size = g.mesh->has_16bit_indices() ? 2 : 4;
    return true;
}

// Rows and columns count samples, not cells: 10 rows at a row scale of 2 span 18 units.
bool Actor::height_field_info(u32 shape, u32& rows, u32& columns, f32& row_scale,
                              f32& column_scale) const {
    const physx::Shape* s = shape_of_type(*physx_actor, shape, physx::GeometryType::height_field);
    if (!s)
        return false;
    const physx::HeightFieldGeometry& g = s->geometry().height_field();
    rows = g.field->nb_rows();
    columns = g.field->nb_columns();
    row_scale = g.row_scale;
    column_scale = g.column_scale;
    return true;
}

bool Actor::height_field_point(u32 shape, f32 row, f32 column, Vector3& position) const {
    const physx::Shape* s = shape_of_type(*physx_actor, shape, physx::GeometryType::height_field);
    if (!s)
        return false;
    const physx::HeightFieldGeometry& g = s->geometry().height_field();
    // The field is sampled in row and column units, before scaling.
    f32 height = g.field->height(row, column);
    // Rows run along local x, heights along y and columns along z. Row 3 at a row scale of 2 gives
    // x = 6 before the world pose.
    position = math::transform_point(
        world_pose(*s), {row * g.row_scale, height * g.height_scale, column * g.column_scale});
    return true;
}

// Polygons vary in size, so a caller needs convex_polygon_index_base and
// convex_polygon_vertex_count to find each one's run in indices.
bool Actor::convex_mesh_data(u32 shape, Matrix4x4& pose, const u8*& indices, u32& polygon_count,
                             const Vector3*& vertices, u32& vertex_stride, u32& index_size) const {
    const physx::Shape* s = shape_of_type(*physx_actor, shape, physx::GeometryType::convex_mesh);
    if (!s)
        return false;
    const physx::ConvexMeshGeometry& g = s->geometry().convex_mesh();
    pose = mesh_pose(*s, g.scale);
    indices = g.mesh->index_buffer();
    polygon_count = g.mesh->nb_polygons();
    vertices = reinterpret_cast<const Vector3*>(g.mesh->vertices());
    vertex_stride = sizeof(Vector3);
    // Convex indices are single bytes, unlike a triangle mesh's 2 or 4.
    index_size = 1;
    return true;
}

u32 Actor::convex_polygon_vertex_count(u32 shape, u32 polygon) const {
    const physx::Shape* s = shape_of_type(*physx_actor, shape, physx::GeometryType::convex_mesh);
    physx::HullPolygon data;
    // The && order ensures data is read after polygon_data has filled it.
    return s && s->geometry().convex_mesh().mesh->polygon_data(polygon, data) ? data.nb_verts : 0;
}

// With base 4 and count 4, the polygon uses indices[4] to indices[7]. Zero can be a real base as
// well as a failure, so check the vertex count, which is 0 on failure.
u32 Actor::convex_polygon_index_base(u32 shape, u32 polygon) const {
    const physx::Shape* s = shape_of_type(*physx_actor, shape, physx::GeometryType::convex_mesh);
    physx::HullPolygon data;
    return s && s->geometry().convex_mesh().mesh->polygon_data(polygon, data) ? data.index_base : 0;
}

} // namespace korvalin
