// SceneGraph: a unit's node hierarchy, with a local transform, a world matrix, a parent link and
// a name per node. A unit resource holds the authored graph that every unit copies.
//
// Owned by its unit or resource; the node arrays come from the default allocator. Main thread,
// except that a resource's graph is filled on the loader thread before anyone else sees it.
// Failure: set_node_count gives false, with an empty graph, when the arrays cannot be had.
#pragma once

#include "foundation/math/matrix.h"
#include "foundation/text/id_hash.h"

namespace korvalin {

// Rows of unit axes, position, scale; padded to the 64-byte slot the data is read into.
struct alignas(16) NodeTransform {
    f32 rotation[3][3];
    Vector3 position;
    Vector3 scale;

    void set_identity();
    Matrix4x4 to_matrix4x4() const;
    static NodeTransform from_matrix4x4(const Matrix4x4& m);
    static NodeTransform multiply(const NodeTransform& child, const NodeTransform& parent);
};
static_assert(sizeof(NodeTransform) == 64);

enum NodeLinkKind : u16 {
    node_root = 0,
    node_child = 1,        // of node parent of the same graph
    node_linked_child = 2, // of node parent of the graph this one is linked under
    node_detached_root = 3,
};

struct NodeLink {
    u16 kind;
    u16 parent;
};

// Stands in until scene graphs are built: the node arrays, the copy and the lookup by name; the
// transforms, moves and links change nothing yet.
class SceneGraph {
public:
    // Byte 127 of a dirty mask is the any-dirty flag, so bytes 0 to 126 hold the node bits.
    static constexpr u32 max_nodes = 127 * 8;

    SceneGraph() = default;
    ~SceneGraph();
    SceneGraph(const SceneGraph&) = delete;
    SceneGraph& operator=(const SceneGraph&) = delete;

    // Nothing when n is the count; else the arrays are made anew for n nodes, uninitialised.
    bool set_node_count(u32 n);
    bool copy_from(const SceneGraph& other);
    void keep_previous_worlds(bool on);
    // The lowest index with the name, -1 when none.
    i32 find_node(IdHash32 name) const;
    void mark_dirty(u32 node) {
        dirty[node / 8] |= u8(1u << (node % 8));
        dirty[127] = 1;
    }
    void update(u8* changed);
    void transform_by(const Matrix4x4& m);
    void link(i32 node, const SceneGraph& parent, i32 parent_node);
    void unlink();

    u32 type_tag = 0;
    i32 render_handle = -1;
    void* world_link = nullptr;
    u32 node_count = 0;
    const Matrix4x4* parent_worlds = nullptr;
    NodeTransform* locals = nullptr;
    Matrix4x4* worlds = nullptr;
    Matrix4x4* previous_worlds = nullptr;
    NodeLink* links = nullptr;
    u32* names = nullptr; // IdHash32
    u8 dirty[128] = {};

private:
    void free_nodes();
};

} // namespace korvalin
