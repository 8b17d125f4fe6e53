// The pool entries the resource manager keeps behind render resource handles, which the parts
// that make and use Direct3D objects fill and read.
//
// Plain records owned by the resource manager's pools (entries move when a pool grows, so a
// pointer to one lasts only until the next creation). Render thread only.
#pragma once

#include "foundation/containers/array.h"
#include "platform/d3d11/d3d11.h"

namespace korvalin {

// A render target (kinds 1 to 3): its texture and the views it is drawn through, one per array
// slice. Where a format's sRGB view would equal its linear one, the sRGB list holds a second
// reference to the same view.
struct RenderTargetEntry {
    explicit RenderTargetEntry(Allocator& allocator) : views(allocator), srgb_views(allocator) {}

    // The description's kind and handle.
    u32 kind = 0;
    u32 handle = 0xFFFFFFFFu;
    d3d11::Ref<d3d11::Texture2D> texture;
    // The shader-resource view dimension that describes the texture: 4 2D, 5 2D array, 9 cube,
    // 10 cube array, 8 volume; 0 when nothing was made.
    u32 view_dimension = 0;
    Array<d3d11::Ref<d3d11::RenderTargetView>> views;
    Array<d3d11::Ref<d3d11::RenderTargetView>> srgb_views;
    u8 created = 0;
    u8 depth_target = 0;
    u32 byte_size = 0;
};

} // namespace korvalin
