// MeshTriangles: checked reads of a mesh's triangles for the decal projection and the surface
// queries: the triangle tree's blob, the indices of a triangle and the bytes of a vertex channel,
// each refused (false) when it would lie outside the mesh's data.
//
// A view of the mesh's data, valid while the mesh is; any thread that may read the mesh.
#pragma once

#include "renderer/resources/mesh_data.h"

#include <cstring>

namespace korvalin {

struct MeshTriangles {
    const u8* tree = nullptr;
    u32 tree_size = 0;
    const u8* vertices = nullptr;
    u64 vertex_bytes = 0;
    u32 stride = 0;
    u32 position_offset = 0;
    const u8* indices = nullptr;
    u64 index_count = 0;
    bool wide = false;

    // False for a mesh without a triangle tree or a position channel.
    bool init(const MeshData& mesh) {
        u32 size = 0;
        if (!mesh.extra || mesh.extra_size == 0 ||
            !mesh_position_channel(mesh.layout, position_offset, size))
            return false;
        tree = mesh.extra;
        tree_size = mesh.extra_size;
        vertices = mesh.vertex_data.data();
        vertex_bytes = mesh.vertex_data.size();
        stride = mesh.vertices.stride;
        indices = mesh.index_data.data();
        wide = mesh.indices.index_32 != 0;
        index_count = mesh.index_data.size() / (wide ? 4 : 2);
        if (mesh.indices.index_count < index_count)
            index_count = mesh.indices.index_count;
        return true;
    }

    // The three vertex indices of triangle t.
    bool triangle(u32 t, u32 out[3]) const {
        if (u64(t) * 3 + 3 > index_count)
            return false;
        for (u32 k = 0; k < 3; ++k) {
            u64 at = u64(t) * 3 + k;
            if (wide) {
                std::memcpy(&out[k], indices + at * 4, 4);
            } else {
                u16 v;
                std::memcpy(&v, indices + at * 2, 2);
                out[k] = v;
            }
        }
        return true;
    }

    // size bytes at offset in vertex v.
    const u8* channel(u32 v, u32 offset, u32 size) const {
        u64 at = u64(v) * stride + offset;
        return offset + size <= stride && at + size <= vertex_bytes ? vertices + at : nullptr;
    }

    bool position(u32 v, f32 out[3]) const {
        const u8* p = channel(v, position_offset, 12);
        if (!p)
            return false;
        std::memcpy(out, p, 12);
        return true;
    }
};

} // namespace korvalin
