// DrawBatch: the description of one draw or compute dispatch that a drawing modifier owns and
// hands to RenderContext::submit_draw: the resources it binds, the six draw words, optional extra
// data, the batch key that instanced draws merge by, and the dispatch group counts.
//
// Plain data owned by its modifier; the resource ids live in the modifier's allocator.
#pragma once

#include "foundation/containers/array.h"

namespace korvalin {

struct DrawBatch {
    explicit DrawBatch(Allocator& allocator) : resources(allocator) { resources.set_capacity(4); }

    // Each the first 8 bytes of a RenderResource: u32 kind, u32 handle.
    PodArray<u64> resources;
    u32 primitive_type = 0; // 0 triangle list, 1 line list
    u32 start_vertex = 0;
    u32 primitive_count = 0;
    u32 start_index = 0;
    u32 vertex_count = 0;
    u32 instance_count = 1;
    u32 extra_size = 0;
    const void* extra_data = nullptr;
    u64 batch_key = 0;
    u32 group_count[3] = {};
};

// The resource id of a description: its kind and handle as one word.
inline u64 render_resource_id(u32 kind, u32 handle) {
    return u64(kind) | (u64(handle) << 32);
}

} // namespace korvalin
