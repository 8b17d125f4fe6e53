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

i32 SceneGraph::find_node(IdHash32 name) const {
    for (u32 i = 0; i < node_count; ++i) {
        if (names[i] == name.id)
            return i32(i);
    }
    return -1;
}

void NodeTransform::set_identity() {
    *this = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0}, {1, 1, 1}};
}

Matrix4x4 NodeTransform::to_matrix4x4() const {
    return Matrix4x4::identity();
}

NodeTransform NodeTransform::from_matrix4x4(const Matrix4x4&) {
    NodeTransform transform;
    transform.set_identity();
    return transform;
}

NodeTransform NodeTransform::multiply(const NodeTransform& child, const NodeTransform&) {
    return child;
}

void SceneGraph::keep_previous_worlds(bool) {}
void SceneGraph::update(u8*) {}
void SceneGraph::transform_by(const Matrix4x4&) {}
void SceneGraph::link(i32, const SceneGraph&, i32) {}
void SceneGraph::unlink() {}

} // namespace korvalin
