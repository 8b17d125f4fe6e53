/*
 * Turns a cooked triangle mesh stream into a shared mesh object that the collision library can use
 * directly. The header and counts are checked first, then the payload is read as one block and its
 * indices and vertices are validated, and only then is a mesh created. The mesh takes over that
 * block, and the library's index array and bounding volume tree point into it instead of holding
 * copies. A refusal reports its reason and returns null.
 */
#include "platform/physx/triangle_mesh.h"

#include "platform/physx/cooked_format.h"
#include "platform/physx/cooked_reader.h"

#include <BulletCollision/CollisionShapes/btBvhTriangleMeshShape.h>
#include <BulletCollision/CollisionShapes/btTriangleIndexVertexArray.h>

#include <algorithm>
#include <cfloat>
#include <cstring>

namespace korvalin::physx {

namespace {

constexpr const char* kind = "create_triangle_mesh";

// Copies each index out with memcpy, so the bytes need no particular alignment. Stops at the first
// index equal to or above the vertex count: with 4 vertices, 3 passes and 4 fails.
bool indices_in_range(const uint8_t* indices, uint64_t count, uint32_t size, uint32_t vertices) {
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t index;
        if (size == 2) {
            uint16_t narrow;
            std::memcpy(&narrow, indices + i * 2, 2);
            index = narrow;
        } else {
            std::memcpy(&index, indices + i * 4, 4);
        }
        if (index >= vertices)
            return false;
    }
    return true;
}

} // namespace

TriangleMesh::~TriangleMesh() {
    // Reverse order of construction: the shape refers to the arrays, and the arrays point into the
    // data block.
    delete shape_;
    delete arrays_;
    deallocate(data_);
}

TriangleMesh* TriangleMesh::read(InputStream& stream) {
    CookedReader reader(stream);
    uint32_t flags, vertex_count, triangle_count;
    if (!reader.header(triangle_mesh_tag) || !reader.read_u32(flags) ||
        !reader.read_u32(vertex_count) || !reader.read_u32(triangle_count)) {
        refuse_cooked(kind, "not a cooked triangle mesh of this version");
        return nullptr;
    }
    // Unknown flag bits are refused. A 16-bit index reaches 65535 at most, so 0x10000 vertices is
    // the largest count it can address.
    if ((flags & ~(triangle_flag_16bit_indices | triangle_flag_materials)) != 0 ||
        vertex_count == 0 || triangle_count == 0 ||
        ((flags & triangle_flag_16bit_indices) && vertex_count > 0x10000)) {
        refuse_cooked(kind, "bad flags or counts");
        return nullptr;
    }
    uint32_t index_size = (flags & triangle_flag_16bit_indices) ? 2 : 4;
    // Sizes are computed in 64 bits because a 32-bit product could wrap: 400,000,000 vertices of
    // 12 bytes need 4,800,000,000.
    uint64_t vertex_bytes = uint64_t(vertex_count) * sizeof(Vec3);
    uint64_t index_bytes = uint64_t(triangle_count) * 3 * index_size;
    uint64_t material_bytes = (flags & triangle_flag_materials) ? uint64_t(triangle_count) * 2 : 0;

    ByteBuffer payload;
    if (!reader.payload(payload, vertex_bytes + index_bytes + material_bytes)) {
        refuse_cooked(kind, "the data ends before its counts do");
        return nullptr;
    }
    const uint8_t* bytes = payload.data();
    // Must precede the tree build below, which follows these indices into the vertices.
    if (!indices_in_range(bytes + vertex_bytes, uint64_t(triangle_count) * 3, index_size,
                          vertex_count)) {
        refuse_cooked(kind, "an index past the vertices");
        return nullptr;
    }
    if (!finite_vertices(bytes, vertex_count)) {
        refuse_cooked(kind, "a vertex that is not a finite number");
        return nullptr;
    }
    // Starts inverted so the first vertex replaces both corners; the count is known to be nonzero.
    Bounds3 bounds{{FLT_MAX, FLT_MAX, FLT_MAX}, {-FLT_MAX, -FLT_MAX, -FLT_MAX}};
    for (uint32_t i = 0; i < vertex_count; ++i) {
        Vec3 v;
        std::memcpy(&v, bytes + i * sizeof(Vec3), sizeof v);
        bounds.minimum = {std::min(bounds.minimum.x, v.x), std::min(bounds.minimum.y, v.y),
                          std::min(bounds.minimum.z, v.z)};
        bounds.maximum = {std::max(bounds.maximum.x, v.x), std::max(bounds.maximum.y, v.y),
                          std::max(bounds.maximum.z, v.z)};
    }

    TriangleMesh* mesh = create<TriangleMesh>("TriangleMesh");
    if (!mesh)
        return nullptr;
    // The payload's block becomes the mesh's arrays, laid out as read.
    mesh->data_ = payload.take();
    // For 4 vertices of 12 bytes and 2 triangles with 16-bit indices and materials, indices start
    // at byte 48 and materials at 60, of 64.
    mesh->vertices_ = reinterpret_cast<Vec3*>(mesh->data_);
    mesh->indices_ = mesh->data_ + vertex_bytes;
    if (material_bytes)
        mesh->materials_ = reinterpret_cast<uint16_t*>(mesh->data_ + vertex_bytes + index_bytes);
    mesh->vertex_count_ = vertex_count;
    mesh->triangle_count_ = triangle_count;
    mesh->index_size_ = index_size;
    mesh->bounds_ = bounds;

    btIndexedMesh part;
    part.m_numTriangles = int(triangle_count);
    part.m_triangleIndexBase = static_cast<const unsigned char*>(mesh->indices_);
    part.m_triangleIndexStride = int(3 * index_size);
    part.m_numVertices = int(vertex_count);
    part.m_vertexBase = mesh->data_;
    part.m_vertexStride = int(sizeof(Vec3));
    part.m_indexType = index_size == 2 ? PHY_SHORT : PHY_INTEGER;
    part.m_vertexType = PHY_FLOAT;
    mesh->arrays_ = new btTriangleIndexVertexArray();
    // The index type is passed again because addIndexedMesh overwrites the part's own with its
    // argument, which defaults to 32-bit.
    mesh->arrays_->addIndexedMesh(part, part.m_indexType);
    // The constructor builds the tree from the arrays at once, so the part has to be added before
    // it.
    mesh->shape_ = new btBvhTriangleMeshShape(mesh->arrays_, true);
    return mesh;
}

} // namespace korvalin::physx
