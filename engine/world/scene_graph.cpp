#include "world/scene_graph.h"

#include "foundation/memory/memory_globals.h"

#include <cstring>

namespace korvalin {

namespace {

template <class T> T* allocate_nodes(u32 n) {
    return static_cast<T*>(default_allocator().allocate(u64(n) * sizeof(T), 16).pointer);
}

template <class T> void free_array(T*& array) {
    if (array)
        default_allocator().deallocate(array);
    array = nullptr;
}

} // namespace

SceneGraph::~SceneGraph() {
    free_nodes();
}

void SceneGraph::free_nodes() {
    free_array(locals);
    free_array(worlds);
    free_array(previous_worlds);
    free_array(links);
    free_array(names);
    node_count = 0;
}

bool SceneGraph::set_node_count(u32 n) {
    if (n == node_count)
        return true;
    free_nodes();
    if (n == 0)
        return true;
    locals = allocate_nodes<NodeTransform>(n);
    worlds = allocate_nodes<Matrix4x4>(n);
    links = allocate_nodes<NodeLink>(n);
    names = allocate_nodes<u32>(n);
    if (!locals || !worlds || !links || !names) {
        free_nodes();
        return false;
    }
    node_count = n;
    return true;
}

bool SceneGraph::copy_from(const SceneGraph& other) {
    type_tag = other.type_tag;
    render_handle = other.render_handle;
    world_link = other.world_link;
    if (!set_node_count(other.node_count))
        return false;
    if (node_count == 0)
        return true;
    std::memcpy(locals, other.locals, u64(node_count) * sizeof(NodeTransform));
    std::memcpy(worlds, other.worlds, u64(node_count) * sizeof(Matrix4x4));
    std::memcpy(links, other.links, u64(node_count) * sizeof(NodeLink));
    std::memcpy(names, other.names, u64(node_count) * sizeof(u32));
    return true;
}

i32 SceneGraph::find_node(u32 name) const {
    for (u32 i = 0; i < node_count; ++i) {
        if (names[i] == name)
            return i32(i);
    }
    return -1;
}

} // namespace korvalin
