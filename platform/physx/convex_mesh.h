// A convex mesh: a hull of at most 256 vertices with its polygons, made from its cooked form
// (cooked_format.h).
//
// Made by Physics::create_convex_mesh, shared (shared_object.h). The arrays live as long as the
// mesh; read them from any thread while nothing releases it.
#pragma once

#include "platform/physx/shared_object.h"
#include "platform/physx/types.h"

class btConvexHullShape;

namespace korvalin::physx {

class InputStream;

// One face: its plane (normal a b c, offset d: a x + b y + c z + d = 0 on the face) and its run
// of the index buffer.
struct HullPolygon {
    float plane[4];
    uint16_t nb_verts;
    uint16_t index_base;
};

class ConvexMesh final : public SharedObject {
public:
    // Made by the reading or creating function below, never directly.
    ConvexMesh() = default;

    uint32_t nb_vertices() const { return vertex_count_; }
    const Vec3* vertices() const { return vertices_; }
    uint32_t nb_polygons() const { return polygon_count_; }
    // False for an index past the polygons.
    bool polygon_data(uint32_t index, HullPolygon& polygon) const;
    const uint8_t* index_buffer() const { return indices_; }
    uint32_t nb_indices() const { return index_count_; }
    const Bounds3& local_bounds() const { return bounds_; }

    // The collision shape the layer's shapes are built on.
    btConvexHullShape* bullet_shape() const { return shape_; }

    // Null, reported as an invalid parameter, for data that is not a whole, valid hull.
    static ConvexMesh* read(InputStream& stream);

private:
    ~ConvexMesh() override;

    uint8_t* data_ = nullptr;
    Vec3* vertices_ = nullptr;
    HullPolygon* polygons_ = nullptr;
    uint8_t* indices_ = nullptr;
    uint32_t vertex_count_ = 0;
    uint32_t polygon_count_ = 0;
    uint32_t index_count_ = 0;
    Bounds3 bounds_;
    btConvexHullShape* shape_ = nullptr;
};

} // namespace korvalin::physx
