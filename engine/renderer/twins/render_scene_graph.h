// RenderSceneGraph: the render side's copy of one scene graph: the world matrix of every node, the
// previous frame's copy, the mask of the nodes the last update changed and a count of the updates,
// by which twins that keep what they derive from the worlds know when to derive it again. Also the
// node mask both sides share and the SceneGraphUpdate message that carries changed nodes across.
//
// A node mask is 128 bytes: bit i in byte i / 8, least significant first; byte 127 says that some
// node is set, so bits exist for nodes below 1016 only.
//
// Made by the game side in the render world's allocator, deleted by the render world; render
// thread only after construction. Nothing fails: an update naming more nodes grows the copy, and
// memory running out ends the process (a lost transform would draw a wrong frame).
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "renderer/core/render_object.h"

namespace korvalin {

constexpr u32 changed_mask_bytes = 128;
constexpr u32 changed_mask_any_byte = 127;
// Nodes that have a bit of their own in a changed mask.
constexpr u32 changed_mask_nodes = changed_mask_any_byte * 8;

struct alignas(16) NodeMask {
    u8 bytes[changed_mask_bytes];
};

inline bool node_bit(const u8* mask, u32 node) {
    return (mask[node >> 3] >> (node & 7)) & 1;
}

// Sets the node's bit (when it has one) and the any-node byte.
inline void mark_node(u8* mask, u32 node) {
    if (node < changed_mask_nodes)
        mask[node >> 3] |= u8(1u << (node & 7));
    mask[changed_mask_any_byte] = 1;
}

// Whether a changed mask marks node i; a node past the bits counts as changed whenever anything
// changed.
inline bool node_changed(const u8* mask, u32 node) {
    if (node >= changed_mask_nodes)
        return mask[changed_mask_any_byte] != 0;
    return node_bit(mask, node);
}

// The payload of a scene graph's update message (kind 0, aligned to 4): this header, whose first
// two words are the ReflectionMessageHead, then at first_record count SceneGraphUpdateRecord in
// increasing node index.
struct SceneGraphUpdate {
    u32 type_id;
    u32 handle;
    u32 count;
    u32 first_record;
};
static_assert(sizeof(SceneGraphUpdate) == 16);
struct SceneGraphUpdateRecord {
    Matrix4x4 world; // row-major
    u16 node;
    u16 unused;
};
constexpr u32 scene_graph_update_record_size = 68;
static_assert(sizeof(SceneGraphUpdateRecord) == scene_graph_update_record_size &&
              alignof(SceneGraphUpdateRecord) <= 4);

class RenderSceneGraph final : public RenderObject {
public:
    // Copies the graph's node_count world matrices, also as the previous worlds, and marks every
    // node changed.
    RenderSceneGraph(Allocator& allocator, u32 node_count, const Matrix4x4* worlds);

    // Marks exactly the message's nodes changed, copies their matrices and counts the update; the
    // previous worlds stay as they are, except that a node the update adds starts with its world.
    void apply_update(const SceneGraphUpdate& update);

    const Matrix4x4& world(u32 node) const { return worlds_[node]; }
    const Matrix4x4& previous_world(u32 node) const { return previous_worlds_[node]; }
    u32 node_count() const { return worlds_.size(); }
    const u8* changed_mask() const { return changed_; }
    bool keeps_previous() const { return keep_previous_; }
    // Updates applied since construction.
    u64 generation() const { return generation_; }

private:
    PodArray<Matrix4x4> worlds_;
    PodArray<Matrix4x4> previous_worlds_;
    u8 changed_[changed_mask_bytes] = {};
    bool keep_previous_ = true;
    u64 generation_ = 0;
};

} // namespace korvalin
