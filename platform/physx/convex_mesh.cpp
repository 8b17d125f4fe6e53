/*
 * Turns a cooked hull from a stream into a ConvexMesh, or reports why it cannot and returns null.
 * Reading goes header, counts and bounds, then one payload block, which is fully checked while it
 * is still plain bytes. Only then is the mesh created and given the block, so a refused blob never
 * leaves a half-built mesh to undo. The vertex, polygon and index pointers all point into that
 * single block.
 */
#include "platform/physx/convex_mesh.h"

#include "platform/physx/cooked_format.h"
#include "platform/physx/cooked_reader.h"

#include <BulletCollision/CollisionShapes/btConvexHullShape.h>

#include <cstring>

namespace korvalin::physx {

namespace {

constexpr const char* kind = "create_convex_mesh";

bool ordered(const Bounds3& bounds) {
    // Comparisons alone would let infinite bounds through, hence the finite tests. Equal corners
    // pass, so a box with no thickness on an axis is accepted.
    return finite(bounds.minimum) && finite(bounds.maximum) &&
           bounds.minimum.x <= bounds.maximum.x && bounds.minimum.y <= bounds.maximum.y &&
           bounds.minimum.z <= bounds.maximum.z;
}

} // namespace

// vertices_, polygons_ and indices_ are views into data_, so freeing data_ ends all three; they
// must not be freed on their own.
ConvexMesh::~ConvexMesh() {
    delete shape_;
    deallocate(data_);
}

bool ConvexMesh::polygon_data(uint32_t index, HullPolygon& polygon) const {
    if (index >= polygon_count_)
        return false;
    polygon = polygons_[index];
    return true;
}

ConvexMesh* ConvexMesh::read(InputStream& stream) {
    CookedReader reader(stream);
    uint32_t vertex_count, polygon_count, index_count;
    Bounds3 bounds;
    float* corners[6] = {&bounds.minimum.x, &bounds.minimum.y, &bounds.minimum.z,
                         &bounds.maximum.x, &bounds.maximum.y, &bounds.maximum.z};
    // The && chain stops reading at the first failure, and the counts may hold garbage until whole
    // has been tested.
    bool whole = reader.header(convex_mesh_tag) && reader.read_u32(vertex_count) &&
                 reader.read_u32(polygon_count) && reader.read_u32(index_count);
    for (float* corner : corners)
        whole = whole && reader.read_f32(*corner);
    if (!whole) {
        refuse_cooked(kind, "not a cooked convex mesh of this version");
        return nullptr;
    }
    if (vertex_count < 4 || vertex_count > convex_max_vertices || polygon_count < 4 ||
        index_count < 3 * polygon_count || !ordered(bounds)) {
        refuse_cooked(kind, "bad counts or bounds");
        return nullptr;
    }
    // Sizes are widened to 64 bits before multiplying, so a huge count cannot wrap to a small
    // payload. With 8 vertices, 6 polygons and 24 indices, the polygons start at byte 96, the
    // indices at 216, and the total is 240.
    uint64_t vertex_bytes = uint64_t(vertex_count) * sizeof(Vec3);
    uint64_t polygon_bytes = uint64_t(polygon_count) * sizeof(HullPolygon);
    ByteBuffer payload;
    if (!reader.payload(payload, vertex_bytes + polygon_bytes + index_count)) {
        refuse_cooked(kind, "the data ends before its counts do");
        return nullptr;
    }
    static_assert(sizeof(HullPolygon) == convex_polygon_bytes);
    const uint8_t* bytes = payload.data();
    if (!finite_vertices(bytes, vertex_count)) {
        refuse_cooked(kind, "a vertex that is not a finite number");
        return nullptr;
    }
    const uint8_t* indices = bytes + vertex_bytes + polygon_bytes;
    // Indices are single bytes, so with 256 vertices every value passes; with 8 vertices, 7 passes
    // and 8 is refused.
    for (uint32_t i = 0; i < index_count; ++i) {
        if (indices[i] >= vertex_count) {
            refuse_cooked(kind, "an index past the vertices");
            return nullptr;
        }
    }
    for (uint32_t i = 0; i < polygon_count; ++i) {
        HullPolygon polygon;
        // Copied out rather than cast, so the check needs no alignment from the payload.
        std::memcpy(&polygon, bytes + vertex_bytes + i * sizeof polygon, sizeof polygon);
        // The run may end exactly at the buffer's end: with 24 indices, base 20 and 4 vertices
        // pass, base 21 does not.
        if (polygon.nb_verts < 3 || uint32_t(polygon.index_base) + polygon.nb_verts > index_count ||
            !finite({polygon.plane[0], polygon.plane[1], polygon.plane[2]}) ||
            !std::isfinite(polygon.plane[3])) {
            refuse_cooked(kind, "a polygon outside the index buffer");
            return nullptr;
        }
    }

    ConvexMesh* mesh = create<ConvexMesh>("ConvexMesh");
    if (!mesh)
        return nullptr;
    // The payload's block becomes the mesh's arrays, laid out as read.
    mesh->data_ = payload.take();
    mesh->vertices_ = reinterpret_cast<Vec3*>(mesh->data_);
    mesh->polygons_ = reinterpret_cast<HullPolygon*>(mesh->data_ + vertex_bytes);
    mesh->indices_ = mesh->data_ + vertex_bytes + polygon_bytes;
    mesh->vertex_count_ = vertex_count;
    mesh->polygon_count_ = polygon_count;
    mesh->index_count_ = index_count;
    mesh->bounds_ = bounds;
    // Bullet copies the points into its own array, stepping sizeof(Vec3) bytes from one to the
    // next.
    mesh->shape_ = new btConvexHullShape(&mesh->vertices_[0].x, int(vertex_count), sizeof(Vec3));
    return mesh;
}

} // namespace korvalin::physx
