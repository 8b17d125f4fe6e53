// RenderSceneGraph: the render side's copy of one scene graph: the world matrix of every node and
// the mask of the nodes the last update changed (bit i in byte i / 8, least significant first;
// byte 127 says that something changed, so bits exist for nodes below 1016 only).
//
// Made by the game side in the render world's allocator, deleted by the render world; render
// thread only after construction. Nothing fails: an update naming more nodes grows the copy.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "renderer/render_object.h"

namespace korvalin {

constexpr u32 changed_mask_bytes = 128;
constexpr u32 changed_mask_any_byte = 127;
// Nodes that have a bit of their own in a changed mask.
constexpr u32 changed_mask_nodes = changed_mask_any_byte * 8;

// Whether a changed mask marks node i; a node past the bits counts as changed whenever anything
// changed.
inline bool node_changed(const u8* mask, u32 node) {
    if (node >= changed_mask_nodes)
        return mask[changed_mask_any_byte] != 0;
    return (mask[node >> 3] >> (node & 7)) & 1;
}

// Stands in until scene graphs are built: the world matrices and changed mask the render side
// reads, and applying transform messages.
class RenderSceneGraph final : public RenderObject {
public:
    // Copies the graph's node_count world matrices and marks every node changed.
    RenderSceneGraph(Allocator& allocator, u32 node_count, const Matrix4x4* worlds);

    // A transform message's payload: {type id, handle, u32 n, u32 16, n records of a world matrix
    // and a u16 node index, 68 bytes each}. Marks exactly its nodes changed.
    void apply_update(const void* payload);

    const Matrix4x4& world(u32 node) const { return worlds_[node]; }
    u32 node_count() const { return worlds_.size(); }
    const u8* changed_mask() const { return changed_; }

private:
    PodArray<Matrix4x4> worlds_;
    u8 changed_[changed_mask_bytes] = {};
};

} // namespace korvalin
