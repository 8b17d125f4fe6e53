/*
 * Collects the triangles of a mesh or height field near a world box and hands each to the caller's
 * sink in world space. The box is first carried into the geometry's unscaled frame to pick
 * candidates: the mesh's collision shape finds its own, while a height field turns the box into a
 * range of cells. That local box can cover more than the real one, so each candidate is placed in
 * the world and tested again by bounds_meet before the sink sees it.
 */
#include "platform/physx/mesh_query.h"

#include "platform/physx/bullet_math.h"
#include "platform/physx/height_field.h"
#include "platform/physx/triangle_mesh.h"
#include "platform/physx/vec_math.h"

#include <BulletCollision/CollisionShapes/btBvhTriangleMeshShape.h>
#include <BulletCollision/CollisionShapes/btTriangleCallback.h>

#include <algorithm>
#include <cmath>

namespace korvalin::physx {

namespace {

// Boxes that merely touch count as meeting; one separating axis is enough to drop the triangle.
bool bounds_meet(const Triangle& t, const Bounds3& bounds) {
    for (int axis = 0; axis < 3; ++axis) {
        float a = component(t.vertex[0], axis), b = component(t.vertex[1], axis),
              c = component(t.vertex[2], axis);
        if (std::max({a, b, c}) < component(bounds.minimum, axis) ||
            std::min({a, b, c}) > component(bounds.maximum, axis))
            return false;
    }
    return true;
}

// The bounds, in the frame of pose scaled by scale, of the world box.
Bounds3 local_bounds(const Bounds3& world, const Transform& pose, const Vec3& scale) {
    // Starts inside out, so that the first corner sets both ends.
    Bounds3 local{{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
    // The three bits of corner choose the high or low end on x, y and z.
    for (int corner = 0; corner < 8; ++corner) {
        Vec3 p{corner & 1 ? world.maximum.x : world.minimum.x,
               corner & 2 ? world.maximum.y : world.minimum.y,
               corner & 4 ? world.maximum.z : world.minimum.z};
        // Undoes the pose, then the scale, the reverse of how vertices are placed. A turned box
        // grows (at 45 degrees about one axis, a half-width of 1 becomes about 1.41) and a
        // negative scale swaps its ends, so the extremes are taken only afterwards.
        Vec3 l = rotate_inverse(pose.q, p - pose.p);
        l = {l.x / scale.x, l.y / scale.y, l.z / scale.z};
        local.minimum = {std::min(local.minimum.x, l.x), std::min(local.minimum.y, l.y),
                         std::min(local.minimum.z, l.z)};
        local.maximum = {std::max(local.maximum.x, l.x), std::max(local.maximum.y, l.y),
                         std::max(local.maximum.z, l.z)};
    }
    return local;
}

// Hands the mesh's triangles under the local box to the sink in world space.
class MeshTriangles final : public btTriangleCallback {
public:
    MeshTriangles(const Transform& pose, const Vec3& scale, const Bounds3& bounds,
                  TriangleSink& sink)
        : pose_(pose), scale_(scale), bounds_(bounds), sink_(sink) {}
    void processTriangle(btVector3* corners, int, int index) override {
        Triangle t;
        for (int i = 0; i < 3; ++i) {
            Vec3 l = from_bullet(corners[i]);
            t.vertex[i] = transform(pose_, {l.x * scale_.x, l.y * scale_.y, l.z * scale_.z});
        }
        if (bounds_meet(t, bounds_))
            sink_.add(t, uint32_t(index));
    }

private:
    // Pose, bounds and sink are references, so this object must not outlive the query's arguments.
    const Transform& pose_;
    Vec3 scale_;
    const Bounds3& bounds_;
    TriangleSink& sink_;
};

void height_field_triangles(const HeightFieldGeometry& g, const Transform& pose,
                            const Bounds3& bounds, TriangleSink& sink) {
    const HeightField& field = *g.field;
    // A cell needs two samples each way, and with 0 rows the unsigned rows - 1 below would wrap.
    uint32_t rows = field.nb_rows(), columns = field.nb_columns();
    if (rows < 2 || columns < 2)
        return;
    // Dividing by the scales makes x count rows and z count columns. The height range picks no
    // cells; bounds_meet drops what is too high or too low.
    Bounds3 local = local_bounds(bounds, pose, {g.row_scale, g.height_scale, g.column_scale});
    // Clamps before converting, since a negative float has no defined unsigned value.
    auto first = [](float v, uint32_t cells) {
        return uint32_t(std::clamp(std::floor(v), 0.0f, float(cells)));
    };
    // The end is exclusive. With 5 rows (4 cells), x from 1.3 to 2.6 gives row0 = 1 and row1 =
    // floor(3.6) = 3, so cells 1 and 2; a box wholly past either edge gives an empty range.
    uint32_t row0 = first(local.minimum.x, rows - 1), row1 = first(local.maximum.x + 1, rows - 1);
    uint32_t column0 = first(local.minimum.z, columns - 1);
    uint32_t column1 = first(local.maximum.z + 1, columns - 1);
    auto corner = [&](uint32_t row, uint32_t column) {
        Vec3 l{float(row) * g.row_scale, float(field.sample(row, column).height) * g.height_scale,
               float(column) * g.column_scale};
        return transform(pose, l);
    };
    for (uint32_t row = row0; row < row1; ++row) {
        for (uint32_t column = column0; column < column1; ++column) {
            // Counts by samples, not cells: with 5 columns, row 1 and column 2 give 14 and 15, and
            // the last column's numbers go unused.
            uint32_t face = 2 * (row * columns + column);
            // The field's own split, so that a mover stands on the ground rays and bodies meet.
            for (uint32_t half = 0; half < 2; ++half) {
                Triangle t;
                for (int i = 0; i < 3; ++i) {
                    const uint8_t* step = HeightField::cell_corners[half][i];
                    t.vertex[i] = corner(row + step[0], column + step[1]);
                }
                if (bounds_meet(t, bounds))
                    sink.add(t, face + half);
            }
        }
    }
}

} // namespace

void find_overlap_triangles(const Geometry& geometry, const Transform& pose, const Bounds3& bounds,
                            TriangleSink& sink) {
    // Checked before the field or mesh pointer is followed.
    if (!geometry.is_valid() || !is_valid(pose))
        return;
    if (geometry.type() == GeometryType::height_field) {
        height_field_triangles(geometry.height_field(), pose, bounds, sink);
        return;
    }
    if (geometry.type() != GeometryType::triangle_mesh)
        return;
    const TriangleMeshGeometry& g = geometry.triangle_mesh();
    Bounds3 local = local_bounds(bounds, pose, g.scale.scale);
    MeshTriangles triangles(pose, g.scale.scale, bounds, sink);
    // The box must be in the shape's own frame. The callbacks run before this returns, so the
    // receiver can live on the stack.
    g.mesh->bullet_shape()->processAllTriangles(&triangles, to_bullet(local.minimum),
                                                to_bullet(local.maximum));
}

} // namespace korvalin::physx
