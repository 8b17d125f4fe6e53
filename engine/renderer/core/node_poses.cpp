/*
 * Searches a pose view's names linearly and checks node links, with bounds tested before links is
 * read so that -1 is harmless.
 */
#include "renderer/core/node_poses.h"

namespace korvalin {

i32 NodePoses::find(u32 name) const {
    for (u32 i = 0; i < node_count; ++i) {
        if (names[i] == name)
            return i32(i);
    }
    return -1;
}

bool NodePoses::linked(i32 node) const {
    if (node < 0 || u32(node) >= node_count)
        return false;
    return links[node].kind == node_child || links[node].kind == node_linked_child;
}

} // namespace korvalin
