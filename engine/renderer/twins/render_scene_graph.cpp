#include "renderer/twins/render_scene_graph.h"

#include "foundation/fatal_error.h"

#include <cstddef>
#include <cstring>

namespace korvalin {

namespace {

void grow_or_die(PodArray<Matrix4x4>& worlds, u32 count) {
    u32 old = worlds.size();
    if (count <= old)
        return;
    if (!worlds.resize(count))
        show_fatal_error("Out of memory for the world matrices of %u nodes", count);
    std::memset(&worlds[old], 0, (count - old) * sizeof(Matrix4x4));
}

} // namespace

RenderSceneGraph::RenderSceneGraph(Allocator& allocator, u32 node_count, const Matrix4x4* worlds)
    : RenderObject(render_type_scene_graph), worlds_(allocator), previous_worlds_(allocator) {
    // Room for a few nodes even for an empty graph, so that early updates do not reallocate.
    worlds_.set_capacity(node_count > 4 ? node_count : 4);
    grow_or_die(worlds_, node_count);
    if (node_count != 0)
        std::memcpy(worlds_.data(), worlds, node_count * sizeof(Matrix4x4));
    for (u32 node = 0; node < node_count; ++node)
        mark_node(changed_, node);
    grow_or_die(previous_worlds_, node_count);
    if (node_count != 0)
        std::memcpy(previous_worlds_.data(), worlds_.data(), node_count * sizeof(Matrix4x4));
}

void RenderSceneGraph::apply_update(const SceneGraphUpdate& update) {
    const u8* records = reinterpret_cast<const u8*>(&update) + update.first_record;
    std::memset(changed_, 0, sizeof(changed_));
    grow_or_die(worlds_, update.count);
    for (u32 k = 0; k < update.count; ++k) {
        const u8* record = records + scene_graph_update_record_size * k;
        u16 node;
        std::memcpy(&node, record + offsetof(SceneGraphUpdateRecord, node), sizeof node);
        // The records name nodes, not positions: a node past the count grows the copy too.
        grow_or_die(worlds_, u32(node) + 1);
        std::memcpy(&worlds_[node], record + offsetof(SceneGraphUpdateRecord, world),
                    sizeof(Matrix4x4));
        mark_node(changed_, node);
    }
    // Every node has a previous world, so that readers of both may index them alike.
    u32 previous = previous_worlds_.size();
    grow_or_die(previous_worlds_, worlds_.size());
    for (u32 node = previous; node < worlds_.size(); ++node)
        previous_worlds_[node] = worlds_[node];
    ++generation_;
}

} // namespace korvalin
