// MeshData: one mesh of a unit resource, with its vertex layout, the CPU copies of its vertex and
// index data, and the lookup of its position channel. A plain view, so that the renderer reads
// the geometry the world's unit resources hold without knowing the world.
//
// Owned by the unit resource that read it; read-only once loaded, so any thread may read it.
// mesh_position_stream reports a layout without a position channel as null.
#pragma once

#include "renderer/resources/render_resource.h"

namespace korvalin {

// Stands in until unit resources are built: only the layout and data that the plug-in API reads.
struct MeshData {
    VertexChannel channels[16];
    u32 channel_count = 0;
    u32 vertex_count = 0;
    u32 vertex_stride = 0;
    u32 index_count = 0;
    u32 index_width_flag = 0; // nonzero: 32-bit indices, else 16-bit
    const void* vertex_data = nullptr;
    const void* index_data = nullptr;
};

// Bytes of a vertex channel by its type; an unknown type counts as 0.
inline u32 vertex_channel_size(u32 type) {
    constexpr u8 sizes[] = {4, 8, 12, 16, 4, 2, 4, 6, 8, 4, 8, 12, 16, 4, 2, 4, 6, 8};
    return type < sizeof sizes ? sizes[type] : 0;
}

// The first position (semantic 0) of the CPU vertex data: the channels are interleaved in layout
// order.
inline const void* mesh_position_stream(const MeshData& mesh) {
    u32 offset = 0;
    for (u32 i = 0; i < mesh.channel_count && i < 16; ++i) {
        if (mesh.channels[i].semantic == 0)
            return static_cast<const u8*>(mesh.vertex_data) + offset;
        offset += vertex_channel_size(mesh.channels[i].type);
    }
    return nullptr;
}

} // namespace korvalin
