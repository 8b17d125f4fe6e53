/*
 * Holds the node world matrices used for rendering together with a bit mask of the nodes touched
 * last. Construction copies and marks the whole graph; each update clears the mask, then grows,
 * overwrites and marks node by node, so nodes it does not name keep their matrices.
 */
#include "renderer/render_scene_graph.h"

#include "foundation/fatal_error.h"

#include <cstring>

namespace korvalin {

namespace {

// Never shrinks. Nodes in a gap below the one asked for hold all-zero matrices until an update
// names them.
void grow_or_die(PodArray<Matrix4x4>& worlds, u32 count) {
    u32 old = worlds.size();
    if (count <= old)
        return;
    if (!worlds.resize(count))
        show_fatal_error("Out of memory for the world matrices of %u nodes", count);
    std::memset(&worlds[old], 0, (count - old) * sizeof(Matrix4x4));
}

void mark(u8* mask, u32 node) {
    if (node < changed_mask_nodes)
        mask[node >> 3] |= u8(1u << (node & 7));
    mask[changed_mask_any_byte] = 1;
}

} // namespace

RenderSceneGraph::RenderSceneGraph(Allocator& allocator, u32 node_count, const Matrix4x4* worlds)
    : RenderObject(render_type_scene_graph), worlds_(allocator) {
    grow_or_die(worlds_, node_count);
    if (node_count != 0)
        std::memcpy(worlds_.data(), worlds, node_count * sizeof(Matrix4x4));
    for (u32 node = 0; node < node_count; ++node)
        mark(changed_, node);
}

void RenderSceneGraph::apply_update(const void* payload) {
    const u8* bytes = static_cast<const u8*>(payload);
    u32 count;
    u32 first;
    std::memcpy(&count, bytes + 8, 4);
    std::memcpy(&first, bytes + 12, 4);
    std::memset(changed_, 0, sizeof(changed_));
    for (u32 k = 0; k < count; ++k) {
        // With first at 16, record 2 starts at byte 152 and its node index lies at byte 216. A
        // node named twice keeps the later matrix.
        const u8* record = bytes + first + 68 * k;
        u16 node;
        std::memcpy(&node, record + 64, 2);
        grow_or_die(worlds_, u32(node) + 1);
        std::memcpy(&worlds_[node], record, sizeof(Matrix4x4));
        mark(changed_, node);
    }
}

} // namespace korvalin
