// Geometries of shapes: the six kinds a shape can take, held by value in one Geometry. A geometry
// names a mesh or height field but takes no reference on it; the shape made from it does.
//
// Capsules lie along the local x axis; a plane is the half space x <= 0 of its shape's frame;
// height fields put rows along local x, columns along local z and heights along local y, with
// sample (0, 0) at the origin.
//
// Plain values; any thread. is_valid says whether a shape may be made from the geometry: every
// size finite and above zero (a capsule's half height may be zero), a mesh present with a scale
// above zero and no scale rotation.
#pragma once

#include "platform/physx/types.h"

namespace korvalin::physx {

class ConvexMesh;
class HeightField;
class TriangleMesh;

// Numbered as the engine's shape queries report them.
enum class GeometryType : int32_t {
    sphere = 0,
    plane = 1,
    capsule = 2,
    box = 3,
    convex_mesh = 4,
    triangle_mesh = 5,
    height_field = 6,
};

// A mesh's scale along the axes of rotation. Only the identity rotation is supported: the
// collision library scales along the mesh's own axes.
struct MeshScale {
    Vec3 scale{1.0f, 1.0f, 1.0f};
    Quat rotation;
};

struct SphereGeometry {
    float radius;
};

struct BoxGeometry {
    Vec3 half_extents;
};

struct CapsuleGeometry {
    float radius;
    float half_height; // of the segment between the two sphere centres
};

struct ConvexMeshGeometry {
    ConvexMesh* mesh;
    MeshScale scale;
};

struct TriangleMeshGeometry {
    TriangleMesh* mesh;
    MeshScale scale;
};

struct HeightFieldGeometry {
    HeightField* field;
    float height_scale;
    float row_scale;
    float column_scale;
};

class Geometry {
public:
    Geometry(const SphereGeometry& g) : type_(GeometryType::sphere), sphere_(g) {}
    Geometry(const BoxGeometry& g) : type_(GeometryType::box), box_(g) {}
    Geometry(const CapsuleGeometry& g) : type_(GeometryType::capsule), capsule_(g) {}
    static Geometry plane() { return Geometry(); }
    Geometry(const ConvexMeshGeometry& g) : type_(GeometryType::convex_mesh), convex_(g) {}
    Geometry(const TriangleMeshGeometry& g) : type_(GeometryType::triangle_mesh), triangles_(g) {}
    Geometry(const HeightFieldGeometry& g) : type_(GeometryType::height_field), field_(g) {}

    GeometryType type() const { return type_; }
    // Each only for its own type.
    const SphereGeometry& sphere() const { return sphere_; }
    const BoxGeometry& box() const { return box_; }
    const CapsuleGeometry& capsule() const { return capsule_; }
    const ConvexMeshGeometry& convex_mesh() const { return convex_; }
    const TriangleMeshGeometry& triangle_mesh() const { return triangles_; }
    const HeightFieldGeometry& height_field() const { return field_; }

    bool is_valid() const;

private:
    Geometry() : type_(GeometryType::plane), sphere_{0.0f} {}

    GeometryType type_;
    union {
        SphereGeometry sphere_;
        BoxGeometry box_;
        CapsuleGeometry capsule_;
        ConvexMeshGeometry convex_;
        TriangleMeshGeometry triangles_;
        HeightFieldGeometry field_;
    };
};

} // namespace korvalin::physx
