// A triangle mesh: static collision geometry made from its cooked form (cooked_format.h), with a
// material index per triangle when the data has them.
//
// Made by Physics::create_triangle_mesh, shared (shared_object.h). The arrays live as long as the
// mesh; read them from any thread while nothing releases it.
#pragma once

#include "platform/physx/shared_object.h"
#include "platform/physx/types.h"

class btBvhTriangleMeshShape;
class btTriangleIndexVertexArray;

namespace korvalin::physx {

class InputStream;

class TriangleMesh final : public SharedObject {
public:
    // Made by the reading or creating function below, never directly.
    TriangleMesh() = default;

    uint32_t nb_vertices() const { return vertex_count_; }
    const Vec3* vertices() const { return vertices_; }
    uint32_t nb_triangles() const { return triangle_count_; }
    // Three indices a triangle, u16 or u32 as has_16bit_indices says.
    const void* triangles() const { return indices_; }
    bool has_16bit_indices() const { return index_size_ == 2; }
    // 0xffff for a mesh without materials.
    uint16_t triangle_material_index(uint32_t triangle) const {
        return materials_ ? materials_[triangle] : 0xffff;
    }
    const Bounds3& local_bounds() const { return bounds_; }

    // The collision shape the layer's shapes are built on.
    btBvhTriangleMeshShape* bullet_shape() const { return shape_; }

    // Null, reported as an invalid parameter, for data that is not a whole, valid mesh.
    static TriangleMesh* read(InputStream& stream);

private:
    ~TriangleMesh() override;

    uint8_t* data_ = nullptr;
    Vec3* vertices_ = nullptr;
    void* indices_ = nullptr;
    uint16_t* materials_ = nullptr;
    uint32_t vertex_count_ = 0;
    uint32_t triangle_count_ = 0;
    uint32_t index_size_ = 4;
    Bounds3 bounds_;
    btTriangleIndexVertexArray* arrays_ = nullptr;
    btBvhTriangleMeshShape* shape_ = nullptr;
};

} // namespace korvalin::physx
