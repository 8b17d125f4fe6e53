// MeshData: one mesh of a unit resource: its three render resource descriptions (vertex layout,
// vertex stream, index stream), the CPU copies of its vertex and index data, its bounds,
// material names and batches. A plain record, so that the renderer reads the geometry the
// world's unit resources hold without knowing the world.
//
// Owned by the unit resource that read it; every array uses the allocator given at
// construction. Read-only once loaded, so any thread may read it. The render resource functions
// run where the resource's load and unload run; they record into the caller's context and cannot
// fail. mesh_position_stream reports a mesh without vertices or a position channel as null.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "foundation/math/vector3.h"
#include "foundation/text/string.h"
#include "renderer/resources/render_resource.h"

namespace korvalin {

class RenderResourceContext;

struct BoundingVolume {
    Vector3 min;
    Vector3 max;
    f32 radius;
};

// Four words the render objects give meaning to.
struct MeshBatch {
    u32 words[4];
};

// A skinned mesh's bones: each bone's inverse bind matrix and the unit node that moves it, and
// the bone sets a batch's bone set index picks (lists of bone indices).
struct SkinData {
    explicit SkinData(Allocator& allocator)
        : matrices(allocator), indices(allocator), index_lists(allocator) {}

    PodArray<Matrix4x4> matrices;
    PodArray<u32> indices;
    Array<PodArray<u32>> index_lists;
};

struct MeshData {
    explicit MeshData(Allocator& allocator)
        : vertex_data(allocator), index_data(allocator), materials(allocator), batches(allocator) {}

    RenderVertexDeclaration layout;
    RenderVertexStream vertices;
    RenderIndexStream indices;
    PodArray<u8> vertex_data;
    PodArray<u8> index_data;
    BoundingVolume bounds = {};
    Array<String> materials;
    PodArray<MeshBatch> batches;
    // This mesh's block in its resource's mesh extra data, its triangle tree, and the bytes up to
    // the next mesh's block or the end of the data; null and 0 until the resource is brought in.
    const u8* extra = nullptr;
    u32 extra_size = 0;
};

// The last mesh of that IdHash32 name in a loaded "unit" resource, null when it has none. Unit
// resources belong to the world, above the renderer: the application installs the world's.
using FindUnitMesh = const MeshData* (*)(const void* unit_resource, u32 mesh_name);

// Bytes of a vertex channel by its type (0 to 17); an unknown type counts as 0.
inline u32 vertex_channel_size(u32 type) {
    constexpr u8 sizes[] = {4, 8, 12, 16, 4, 2, 4, 6, 8, 4, 8, 12, 16, 4, 2, 4, 6, 8};
    return type < sizeof sizes ? sizes[type] : 0;
}

// Points the two stream descriptions at the mesh's own data arrays, then gives the three
// descriptions handles in the context (vertex stream, layout, index stream); without a context
// the handles are 0.
void create_mesh_render_resources(MeshData& mesh, RenderResourceContext* context);
// Releases the three handles in the context in the same order; without a context nothing.
void release_mesh_render_resources(MeshData& mesh, RenderResourceContext* context);

// Where a vertex holds its position (semantic 0): the channels are interleaved in layout order,
// so its offset is the sum of the sizes of the channels before it. False without a position.
inline bool mesh_position_channel(const RenderVertexDeclaration& layout, u32& offset, u32& size) {
    offset = 0;
    for (u32 i = 0; i < layout.channel_count && i < RenderVertexDeclaration::max_channels; ++i) {
        size = vertex_channel_size(layout.channels[i].type);
        if (layout.channels[i].semantic == 0)
            return true;
        offset += size;
    }
    return false;
}

// The first vertex's position in the CPU vertex data; null for a mesh without vertices or
// without a position, as there is no position to point at.
inline const void* mesh_position_stream(const MeshData& mesh) {
    u32 offset, size;
    if (mesh.vertices.vertex_count == 0 || !mesh.vertex_data.data() ||
        !mesh_position_channel(mesh.layout, offset, size))
        return nullptr;
    return mesh.vertex_data.data() + offset;
}

} // namespace korvalin
