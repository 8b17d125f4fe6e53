// RenderSceneGraph: the render side's copy of one scene graph: the world matrix of every node, the
// previous frame's copy, the mask of the nodes the last update changed (a node mask,
// foundation/math/node_mask.h) and a count of the updates, by which twins that keep what they
// derive from the worlds know when to derive it again. Also the SceneGraphUpdate message that
// carries changed nodes across.
//
// Made by the game side in the render world's allocator, deleted by the render world; render
// thread only after construction. Nothing fails: an update naming more nodes grows the copy, and
// memory running out ends the process (a lost transform would draw a wrong frame).
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "foundation/math/node_mask.h"
#include "renderer/core/render_object.h"

namespace korvalin {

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
