// What a game-side DecalSystem and its render-side twin RenderDecalSystem share: one body struct
// per message kind, written with write_reflection_message and read back with reflection_body /
// reflection_tail. Every message goes into the create buffer, so the messages of one decal keep
// their order. Sizes are asserted beside each body: the messages keep the bytes they have always
// had.
//
// Plain data: no ownership, no threads, nothing fails.
#pragma once

#include "foundation/math/matrix.h"
#include "foundation/math/vector3.h"
#include "renderer/core/state_reflection_stream.h"

namespace korvalin {

enum DecalMessage : u32 {
    decal_add = 0,
    decal_remove = 1,
    decal_update = 2,
    decal_custom_params = 3,
    decal_visible = 4,
};

// Add: the decal's DecalVertex bytes follow the body. A remove carries the same body with only
// decal_id written.
struct DecalAddBody {
    u32 vertex_offset; // from the payload's start: always decal_add_header_bytes
    u32 vertex_bytes;
    u32 node;
    u32 scene_graph_handle;
    u32 unused[2];
    u32 decal_id;
    u32 batch_index;
    Matrix4x4 pose;
};
constexpr u32 decal_add_header_bytes = u32(sizeof(ReflectionMessageHead) + sizeof(DecalAddBody));
static_assert(decal_add_header_bytes == 104);

struct DecalUpdateBody {
    f32 dt;
};
static_assert(sizeof(DecalUpdateBody) == 4);

struct DecalCustomParamsBody {
    u32 decal_id;
    Vector3 params;
};
static_assert(sizeof(DecalCustomParamsBody) == 16);

// Packed: the message is the 5 bytes it carries, no more.
#pragma pack(push, 1)
struct DecalVisibleBody {
    u32 decal_id;
    u8 visible; // 0 or 1
};
#pragma pack(pop)
static_assert(sizeof(DecalVisibleBody) == 5);

} // namespace korvalin
