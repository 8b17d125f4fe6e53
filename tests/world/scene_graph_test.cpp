/*
 * Checks that world transforms follow the locals through the update kernels, links, re-parenting
 * and the update sent to the render side. Expected worlds mostly come from naive_worlds, computed
 * from the locals. Many tests share one path: fill a graph from a fixed seed, mark all nodes
 * dirty, update once so that worlds and locals agree, then change a few nodes and look at worlds,
 * dirty bits and the changed mask. Where a value must not be touched at all, memcmp replaces the
 * near comparison.
 */
#include "world/scene_graph.h"

#include "foundation/math/math_values.h"
#include "foundation/memory/memory_globals.h"
#include "renderer/core/command_buffer.h"
#include "renderer/core/render_object_manager.h"
#include "renderer/twins/render_scene_graph.h"
#include "tests/world/scene_graph_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

namespace korvalin {
namespace {

using test::expect_worlds_near;
using test::fill_random_graph;
using test::naive_worlds;

// Every node below and including one of marked, in a graph whose parents come first.
std::set<u32> with_descendants(const SceneGraph& graph, std::set<u32> marked) {
    // One forward pass is enough because a parent is met before its children: with 0 <- 1 <- 2 and
    // marked {0}, node 1 joins at i = 1 and node 2 finds it at i = 2. Only node_child links count,
    // so a detached root, which still holds its old parent index, is not pulled in.
    for (u32 i = 0; i < graph.node_count; ++i) {
        if (graph.links[i].kind == node_child && marked.count(graph.links[i].parent))
            marked.insert(i);
    }
    return marked;
}

// Walks all the node bits a mask can hold instead of stopping at a graph's node count, so a stray
// bit past the last node lands in the set and fails the comparison.
std::set<u32> mask_nodes(const u8* mask) {
    std::set<u32> nodes;
    for (u32 i = 0; i < changed_mask_nodes; ++i) {
        if (node_bit(mask, i))
            nodes.insert(i);
    }
    return nodes;
}

bool mask_clear(const u8* mask) {
    for (u32 i = 0; i < changed_mask_bytes; ++i) {
        if (mask[i])
            return false;
    }
    return true;
}

void mark_all(SceneGraph& graph) {
    for (u32 i = 0; i < graph.node_count; ++i)
        graph.mark_dirty(i);
}

// Vectors are rows here: the translation sits in row 3, and multiply(a, b) applies a first, so a
// child's world is its local times its parent's world.
Matrix4x4 translation(f32 x, f32 y, f32 z) {
    Matrix4x4 m = Matrix4x4::identity();
    m.m[3][0] = x;
    m.m[3][1] = y;
    m.m[3][2] = z;
    return m;
}

// Row 0 is where the x axis goes: a quarter turn gives (0, 1, 0), so a positive angle turns x
// towards y.
Matrix4x4 turn_about_z(f32 angle) {
    Matrix4x4 m = Matrix4x4::identity();
    m.m[0][0] = std::cos(angle);
    m.m[0][1] = std::sin(angle);
    m.m[1][0] = -std::sin(angle);
    m.m[1][1] = std::cos(angle);
    return m;
}

TEST(SceneGraph, KernelARecomputesDirtyNodesAndTheirDescendantsOnly) {
    std::mt19937 random(7);
    for (u32 round = 0; round < 20; ++round) {
        SceneGraph graph;
        // Between 1 and 60 nodes, never none: the modulo by node_count below would otherwise
        // divide by zero.
        fill_random_graph(graph, 1 + random() % 60, random);
        mark_all(graph);
        graph.update_world_transforms(nullptr);
        expect_worlds_near(graph, naive_worlds(graph));

        std::vector<Matrix4x4> before(graph.worlds, graph.worlds + graph.node_count);
        std::set<u32> marked;
        for (u32 k = 0; k < 3; ++k) {
            u32 node = random() % graph.node_count;
            graph.locals[node].position.x += 1.0f;
            graph.mark_dirty(node);
            marked.insert(node);
        }
        NodeMask changed = {};
        graph.update_world_transforms(changed.bytes);
        std::set<u32> expected = with_descendants(graph, marked);
        EXPECT_EQ(mask_nodes(changed.bytes), expected);
        EXPECT_EQ(changed.bytes[changed_mask_any_byte], 1);
        EXPECT_TRUE(mask_clear(graph.dirty));
        expect_worlds_near(graph, naive_worlds(graph));
        for (u32 i = 0; i < graph.node_count; ++i) {
            if (!expected.count(i)) {
                EXPECT_EQ(std::memcmp(&before[i], &graph.worlds[i], sizeof(Matrix4x4)), 0) << i;
            }
        }
    }
}

TEST(SceneGraph, LinkedNodesFollowTheParentGraphUnderKernelBOnly) {
    std::mt19937 random(11);
    SceneGraph parent;
    fill_random_graph(parent, 6, random);
    mark_all(parent);
    parent.update_world_transforms(nullptr);
    SceneGraph child;
    fill_random_graph(child, 8, random);
    mark_all(child);
    child.update_world_transforms(nullptr);
    child.link(0, parent, 4);
    child.locals[0].set_identity();
    std::vector<Matrix4x4> unlinked(child.worlds, child.worlds + child.node_count);

    // Kernel A leaves the linked node alone, and with it every node that hangs on it.
    NodeMask changed = {};
    child.update_world_transforms(changed.bytes);
    EXPECT_TRUE(mask_clear(changed.bytes));
    EXPECT_EQ(std::memcmp(&unlinked[0], &child.worlds[0], sizeof(Matrix4x4)), 0);

    // Kernel B places the linked node under the parent's node on every call.
    for (u32 frame = 0; frame < 2; ++frame) {
        // The parent has to update before the child, since kernel B reads the parent's worlds.
        // Nothing marks the child in this loop, yet it must move.
        parent.locals[4].position.z += 2.0f;
        parent.mark_dirty(4);
        parent.update_world_transforms(nullptr);
        changed = {};
        child.update_world_transforms_linked(changed.bytes);
        EXPECT_EQ(mask_nodes(changed.bytes), with_descendants(child, {0}));
        std::vector<Matrix4x4> expected = naive_worlds(child, parent.worlds[4]);
        expect_worlds_near(child, expected);
    }

    // Unlinked, every node keeps its world pose; the linked node is a root again.
    std::vector<Matrix4x4> linked(child.worlds, child.worlds + child.node_count);
    // Node 0 was given an identity local above, which as a root would put it at the origin. For
    // the full recompute below to give the linked poses back, unlink has to turn the node's world
    // pose into its local.
    child.unlink();
    EXPECT_EQ(child.parent_worlds, nullptr);
    EXPECT_EQ(child.links[0].kind, node_root);
    mark_all(child);
    child.update_world_transforms(nullptr);
    expect_worlds_near(child, linked);
}

TEST(SceneGraph, KernelCDerivesLocalsOfWrittenNodesAndClearsBitsBelowFirst) {
    std::mt19937 random(5);
    SceneGraph graph;
    fill_random_graph(graph, 40, random);
    mark_all(graph);
    graph.update_world_transforms(nullptr);

    NodeMask written = {};
    std::vector<Matrix4x4> poses;
    for (u32 node : {12u, 20u, 33u}) {
        poses.push_back(test::random_pose(random));
        graph.worlds[node] = poses.back();
        mark_node(written.bytes, node);
    }
    mark_node(written.bytes, 2); // below first: not read
    NodeMask changed = {};
    // Nodes from 10 on are looked up in the written mask. A written world is kept and its local
    // derived from it, while unwritten descendants are recomputed from their own locals; so the
    // changed mask holds both, but not node 2.
    graph.update_after_world_writes(10, written.bytes, changed.bytes);
    EXPECT_TRUE(mask_clear(graph.dirty));
    EXPECT_EQ(mask_nodes(changed.bytes), with_descendants(graph, {12, 20, 33}));
    // Written worlds stay as written, and the derived locals give them back.
    u32 k = 0;
    for (u32 node : {12u, 20u, 33u})
        EXPECT_EQ(std::memcmp(&poses[k++], &graph.worlds[node], sizeof(Matrix4x4)), 0);
    expect_worlds_near(graph, naive_worlds(graph));

    // A dirty node below first loses its bit without being recomputed.
    graph.locals[3].position.y += 5.0f;
    graph.mark_dirty(3);
    Matrix4x4 node3 = graph.worlds[3];
    NodeMask nothing = {};
    changed = {};
    // With first equal to the node count no node is left to process, so this call shows what
    // happens below first by itself. Node 3 is still reported as changed, though its world keeps
    // its old bytes.
    graph.update_after_world_writes(i32(graph.node_count), nothing.bytes, changed.bytes);
    EXPECT_TRUE(mask_clear(graph.dirty));
    EXPECT_EQ(std::memcmp(&node3, &graph.worlds[3], sizeof(Matrix4x4)), 0);
    EXPECT_TRUE(node_bit(changed.bytes, 3));
}

TEST(SceneGraph, SetWorldDerivesTheLocalUnlessTheParentIsSingular) {
    std::mt19937 random(3);
    SceneGraph graph;
    fill_random_graph(graph, 4, random);
    graph.links[1] = {node_child, 0};
    graph.links[2] = {node_child, 1};
    mark_all(graph);
    graph.update_world_transforms(nullptr);

    Matrix4x4 pose = test::random_pose(random);
    graph.set_world(1, pose);
    // The bit makes the next update carry the move on to node 2, which hangs on node 1.
    EXPECT_TRUE(node_bit(graph.dirty, 1));
    graph.update_world_transforms(nullptr);
    test::expect_matrix_near(graph.worlds[1], pose);
    expect_worlds_near(graph, naive_worlds(graph));

    // A parent flattened to a plane: no local gives the pose, so the old one stays.
    graph.worlds[1].m[2][0] = graph.worlds[1].m[2][1] = graph.worlds[1].m[2][2] = 0;
    // With row 2 zeroed the world of node 1 has determinant 0 and no inverse, and deriving a local
    // means multiplying the wanted world by that inverse.
    NodeTransform old = graph.locals[2];
    Matrix4x4 wanted = translation(1, 2, 3);
    graph.set_world(2, wanted);
    EXPECT_EQ(std::memcmp(&old, &graph.locals[2], sizeof old), 0);
    EXPECT_EQ(std::memcmp(&wanted, &graph.worlds[2], sizeof wanted), 0);
    EXPECT_TRUE(node_bit(graph.dirty, 2));

    // On a root, or a linked node, the written matrix becomes the local.
    graph.set_world(0, wanted);
    test::expect_matrix_near(graph.locals[0].to_matrix4x4(), wanted);
}

TEST(SceneGraph, TransformByMovesTheWholeGraphWithoutMarkingIt) {
    std::mt19937 random(9);
    SceneGraph graph;
    fill_random_graph(graph, 30, random);
    mark_all(graph);
    graph.update_world_transforms(nullptr);
    graph.keep_previous_worlds(true);
    Matrix4x4 m = math::multiply(turn_about_z(0.7f), translation(3, -2, 5));
    // Doubles the three axis rows; the entries left out are zero in a turn about z. The scale must
    // be even, because a NodeTransform holds one rotation and three lengths, and an uneven scale
    // over turned nodes makes a shear that does not fit in it.
    m.m[0][0] *= 2, m.m[0][1] *= 2, m.m[1][0] *= 2, m.m[1][1] *= 2, m.m[2][2] *= 2;
    std::vector<Matrix4x4> moved;
    for (u32 i = 0; i < graph.node_count; ++i)
        moved.push_back(math::multiply(graph.worlds[i], m));

    // Worlds, previous worlds and locals have to move together. Were the previous worlds left
    // behind, node_velocity would read the jump as motion.
    graph.transform_by(m);
    EXPECT_TRUE(mask_clear(graph.dirty));
    expect_worlds_near(graph, moved);
    for (u32 i = 0; i < graph.node_count; ++i)
        test::expect_matrix_near(graph.previous_worlds[i], moved[i]);
    // The locals agree with the moved worlds.
    expect_worlds_near(graph, naive_worlds(graph));
}

TEST(SceneGraph, DetachAndAttachKeepWorldPosesAndRefuseCycles) {
    std::mt19937 random(13);
    SceneGraph graph;
    fill_random_graph(graph, 12, random);
    // 0 <- 1 <- 2 <- 3, and 4 a root with 5 under it.
    graph.links[0] = {node_root, 0};
    for (u32 i = 1; i < 4; ++i)
        graph.links[i] = {node_child, u16(i - 1)};
    graph.links[4] = {node_root, 0};
    graph.links[5] = {node_child, 4};
    mark_all(graph);
    graph.update_world_transforms(nullptr);
    std::vector<Matrix4x4> posed(graph.worlds, graph.worlds + graph.node_count);

    // The node becomes a root where it stands: its local must take over the world pose, or the
    // full update below would move it and node 3. The link keeps the old parent index; only its
    // kind changes.
    graph.detach_node(2);
    EXPECT_EQ(graph.links[2].kind, node_detached_root);
    EXPECT_EQ(graph.links[2].parent, 1);
    mark_all(graph);
    graph.update_world_transforms(nullptr);
    expect_worlds_near(graph, posed);

    NodeTransform root = graph.locals[4];
    graph.detach_node(4); // not a child: nothing
    EXPECT_EQ(graph.links[4].kind, node_root);
    EXPECT_EQ(std::memcmp(&root, &graph.locals[4], sizeof root), 0);

    // Node 5 comes after node 2, so from here on parents no longer come first in this graph. The
    // local has to be derived anew against node 5 for the poses to stay.
    EXPECT_TRUE(graph.attach_node(2, 5));
    EXPECT_EQ(graph.links[2].kind, node_child);
    EXPECT_EQ(graph.links[2].parent, 5);
    mark_all(graph);
    graph.update_world_transforms(nullptr);
    expect_worlds_near(graph, posed);

    // The node itself, and anything in its subtree, cannot become its parent.
    for (auto [node, parent] : {std::pair{2, 2}, {2, 3}, {4, 3}, {4, 2}, {4, 5}}) {
        // The tree is now 0 <- 1 and 4 <- 5 <- 2 <- 3. Putting 4 under 3 would close a loop, since
        // climbing from 3 goes through 2 and 5 to 4 itself. A refusal must leave both link and
        // local as they were.
        NodeLink link = graph.links[node];
        NodeTransform local = graph.locals[node];
        EXPECT_FALSE(graph.attach_node(node, parent)) << node << " under " << parent;
        EXPECT_EQ(graph.links[node].kind, link.kind);
        EXPECT_EQ(graph.links[node].parent, link.parent);
        EXPECT_EQ(std::memcmp(&local, &graph.locals[node], sizeof local), 0);
    }
}

TEST(SceneGraph, NodeTransformConversions) {
    NodeTransform t;
    t.set_identity();
    t.position = {1, 2, 3};
    // A zero scale makes the y row of the matrix all zeros, so the direction of that axis cannot
    // be read back from it.
    t.scale = {2, 0, 1};
    NodeTransform back = NodeTransform::from_matrix4x4(t.to_matrix4x4());
    // A zero axis: identity rotation, the lengths as scale.
    EXPECT_EQ(back.scale.x, 2.0f);
    EXPECT_EQ(back.scale.y, 0.0f);
    EXPECT_EQ(back.rotation[1][1], 1.0f);
    EXPECT_EQ(back.rotation[0][1], 0.0f);
    EXPECT_EQ(back.position.z, 3.0f);

    std::mt19937 random(1);
    NodeTransform child = test::random_local(random);
    NodeTransform parent = test::random_local(random);
    // An even scale on the parent keeps the product free of shear, so one rotation and three
    // lengths can hold it, and relative_to can undo it to give the child back.
    parent.scale = {1.5f, 1.5f, 1.5f};
    NodeTransform product = NodeTransform::multiply(child, parent);
    test::expect_matrix_near(product.to_matrix4x4(),
                             math::multiply(child.to_matrix4x4(), parent.to_matrix4x4()));
    NodeTransform relative = NodeTransform::relative_to(product, parent);
    test::expect_matrix_near(relative.to_matrix4x4(), child.to_matrix4x4());
}

TEST(SceneGraph, FindNodeGivesTheLowestIndexOfAName) {
    SceneGraph graph;
    EXPECT_EQ(graph.find_node(IdHash32("a")), -1);
    ASSERT_TRUE(graph.set_node_count(4));
    const char* names[] = {"a", "b", "c", "b"};
    for (u32 i = 0; i < 4; ++i)
        graph.names[i] = IdHash32(names[i]).id;
    EXPECT_EQ(graph.find_node(IdHash32("b")), 1);
    EXPECT_EQ(graph.find_node(IdHash32("d")), -1);
    NodeRef ref = graph.node_ref(IdHash32("c"));
    EXPECT_EQ(ref.graph, &graph);
    EXPECT_EQ(ref.node, 2);
}

TEST(SceneGraph, NodeCountIsLimitedByTheMaskBits) {
    SceneGraph graph;
    EXPECT_TRUE(graph.set_node_count(SceneGraph::max_nodes));
    EXPECT_EQ(graph.node_count, 1016u);
    // One node too many is refused and also empties the graph: the 1016 nodes set before are not
    // kept.
    EXPECT_FALSE(graph.set_node_count(SceneGraph::max_nodes + 1));
    EXPECT_EQ(graph.node_count, 0u);
    EXPECT_EQ(graph.worlds, nullptr);
}

TEST(SceneGraph, NodeVelocityFromThePreviousWorld) {
    SceneGraph graph;
    ASSERT_TRUE(graph.set_node_count(1));
    graph.links[0] = {node_root, 0};
    graph.worlds[0] = Matrix4x4::identity();
    NodeVelocity none = graph.node_velocity(0, 0.5f);
    EXPECT_EQ(none.linear.x, 0.0f);
    EXPECT_EQ(none.angular.z, 0.0f);

    // The previous worlds start as a copy of the current ones, here the identity; the velocity
    // below is measured from that pose.
    graph.keep_previous_worlds(true);
    constexpr f32 pi = 3.14159265f;
    // A turn of 270 degrees is read the short way, as -90: -0.5 pi over 0.5 s gives -pi per second
    // about z. The move of (2, 0, -1) over the same time gives (4, 0, -2).
    graph.worlds[0] = math::multiply(turn_about_z(1.5f * pi), translation(2, 0, -1));
    NodeVelocity v = graph.node_velocity(0, 0.5f);
    EXPECT_NEAR(v.linear.x, 4.0f, 1e-5f);
    EXPECT_NEAR(v.linear.z, -2.0f, 1e-5f);
    EXPECT_NEAR(v.angular.x, 0.0f, 1e-4f);
    EXPECT_NEAR(v.angular.y, 0.0f, 1e-4f);
    EXPECT_NEAR(v.angular.z, -0.5f * pi / 0.5f, 1e-4f);

    for (f32 dt : {0.0f, NAN}) {
        NodeVelocity zero = graph.node_velocity(0, dt);
        EXPECT_EQ(zero.linear.x, 0.0f);
        EXPECT_EQ(zero.angular.z, 0.0f);
    }
}

TEST(SceneGraph, WriteUpdateCarriesChangedNodesToTheRenderSide) {
    RenderObjectManager types(default_allocator());
    types.register_types();
    std::mt19937 random(21);
    SceneGraph graph;
    fill_random_graph(graph, 6, random);
    mark_all(graph);
    graph.update_world_transforms(nullptr);
    graph.render_handle = 42;

    RenderSceneGraph twin(default_allocator(), graph.node_count, graph.worlds);
    EXPECT_EQ(mask_nodes(twin.changed_mask()), (std::set<u32>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(twin.changed_mask()[changed_mask_any_byte], 1);

    CommandBuffer stream(default_allocator(), 64);
    NodeMask changed = {};
    graph.write_update(stream, changed.bytes);
    EXPECT_EQ(stream.size(), 0u);

    mark_node(changed.bytes, 1);
    mark_node(changed.bytes, 4);
    mark_node(changed.bytes, 9); // past the count
    graph.worlds[4] = translation(7, 8, 9);
    graph.write_update(stream, changed.bytes);
    CommandRecord record;
    ASSERT_TRUE(stream.next_record(record));
    EXPECT_EQ(record.kind, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(record.payload) % 4, 0u);
    // A 16-byte header, then 68 bytes for each of two nodes: a 64-byte matrix and 4 more, 152 in
    // all. Node 9 lies past the six nodes and adds nothing.
    ASSERT_EQ(record.payload_size, 16u + 2 * 68);
    const auto& update = *reinterpret_cast<const SceneGraphUpdate*>(record.payload);
    EXPECT_EQ(update.type_id, 1u);
    EXPECT_EQ(update.handle, 42u);
    EXPECT_EQ(update.count, 2u);
    EXPECT_EQ(update.first_record, 16u);
    EXPECT_FALSE(stream.next_record(record));

    // The update replaces the twin's mask instead of adding to it: all six nodes were changed
    // before, only 1 and 4 are now. The world that node 4 had until here is kept as its previous
    // one.
    twin.apply_update(update);
    EXPECT_EQ(mask_nodes(twin.changed_mask()), (std::set<u32>{1, 4}));
    EXPECT_EQ(twin.world(4).m[3][1], 8.0f);
    EXPECT_EQ(std::memcmp(&twin.world(1), &graph.worlds[1], sizeof(Matrix4x4)), 0);
    EXPECT_NE(twin.previous_world(4).m[3][1], 8.0f);
}

} // namespace
} // namespace korvalin
