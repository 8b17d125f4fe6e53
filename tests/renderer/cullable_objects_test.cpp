/*
 * Checks that a set of cullable entries keeps its active list dense while entries are added,
 * removed, hidden and shown, and that matrices reach it from a scene graph. An entry is added with
 * the node it follows and the number of its graph's row. A move takes two steps in order: the
 * graph applies a transform message and marks the changed nodes, then update_row copies the marked
 * matrices into that row's entries. Lookups go by id, since an entry's place in the active list
 * can change.
 */
#include "foundation/memory/memory_globals.h"
#include "renderer/core/render_object_manager.h"
#include "renderer/twins/cullable_objects.h"
#include "renderer/twins/render_scene_graph.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace korvalin {
namespace {

// The offset goes into the fourth row, where the tests read it back as m[3][0].
Matrix4x4 translation(f32 x) {
    Matrix4x4 m = Matrix4x4::identity();
    m.m[3][0] = x;
    return m;
}

// The half extents are 1, 2 and 2, so the bounding sphere's radius is sqrt(1 + 4 + 4) = 3.
CullEntry entry_at(u32 id, f32 x) {
    f32 min[3] = {-1, -2, -2}, max[3] = {1, 2, 2};
    return make_cull_entry(translation(x), min, max, 2, id, false);
}

std::vector<u32> ids(const PodArray<CullEntry>& list) {
    std::vector<u32> found;
    for (const CullEntry& entry : list)
        found.push_back(entry.id);
    return found;
}

// A transform message moving the given nodes to x = 100 + node.
std::vector<u8> transforms(const std::vector<u16>& nodes) {
    // A 16-byte head holds the node count in its third word and the records' offset, 16, in its
    // fourth. Each record takes 68 bytes: a 64-byte matrix, a 16-bit node index and two bytes left
    // at zero.
    std::vector<u8> payload(16 + 68 * nodes.size());
    u32 head[4] = {1, 0, u32(nodes.size()), 16};
    std::memcpy(payload.data(), head, 16);
    for (u32 k = 0; k < nodes.size(); ++k) {
        Matrix4x4 world = translation(100.0f + nodes[k]);
        std::memcpy(&payload[16 + 68 * k], &world, 64);
        std::memcpy(&payload[16 + 68 * k + 64], &nodes[k], 2);
    }
    return payload;
}

TEST(CullableObjects, RemovingMovesTheLastEntryIntoTheHole) {
    CullableObjects set(default_allocator());
    for (u32 id = 0; id < 4; ++id)
        set.add(entry_at(id, f32(id)), {id, 0});
    set.remove(3); // the last: nothing moves
    EXPECT_EQ(ids(set.active()), (std::vector<u32>{0, 1, 2}));
    set.remove(0);
    // Entry 2 was last and fills slot 0, so the order of ids is not kept.
    EXPECT_EQ(ids(set.active()), (std::vector<u32>{2, 1}));
    EXPECT_EQ(set.entry(2).world.m[3][0], 2.0f); // the table follows the move
    EXPECT_FALSE(set.contains(0));
    set.add(entry_at(0, 7), {0, 0});
    EXPECT_EQ(set.entry(0).world.m[3][0], 7.0f);
}

TEST(CullableObjects, ShowingAnEntryAgainRefreshesItsSphereFromTheCurrentMatrix) {
    RenderObjectManager types(default_allocator());
    types.register_types();
    Matrix4x4 worlds[2] = {translation(0), translation(0)};
    RenderSceneGraph graph(default_allocator(), 2, worlds);
    CullableObjects set(default_allocator());
    set.add(entry_at(0, 0), {0, 5});
    set.add(entry_at(1, 0), {1, 5});
    EXPECT_NEAR(set.entry(0).sphere_radius, 3.0f, 1e-5f); // half the box's diagonal

    EXPECT_EQ(set.set_active(0, false), 0u);
    // Hiding takes the entry out of the active list but not out of the set: entry(0) still answers
    // below.
    EXPECT_EQ(ids(set.active()), (std::vector<u32>{1}));
    EXPECT_EQ(set.entry(0).flags & cull_entry_active, 0);
    // Moved while hidden: the matrix follows, the sphere waits until it is shown.
    std::vector<u8> message = transforms({0});
    graph.apply_update(*reinterpret_cast<const SceneGraphUpdate*>(message.data()));
    set.update_row(5, graph);
    EXPECT_EQ(set.entry(0).world.m[3][0], 100.0f);
    EXPECT_EQ(set.entry(0).sphere_centre[0], 0.0f);
    EXPECT_EQ(set.entry(1).world.m[3][0], 0.0f); // its node did not move
    EXPECT_EQ(set.set_active(0, true), 1u);
    EXPECT_EQ(set.entry(0).sphere_centre[0], 100.0f);
    EXPECT_EQ(set.set_active(0, true), 1u); // already active: nothing
}

TEST(CullableObjects, NodesPastTheMaskBitsMoveWheneverAnythingChanged) {
    RenderObjectManager types(default_allocator());
    types.register_types();
    std::vector<Matrix4x4> worlds(1100, translation(0));
    RenderSceneGraph graph(default_allocator(), 1100, worlds.data());
    CullableObjects set(default_allocator());
    set.add(entry_at(0, 0), {1090, 3});
    set.add(entry_at(1, 0), {5, 3});
    // Node 6 is the direct neighbour of entry 1's node 5, so a change there must not count for
    // node 5. Node 1090 has no bit of its own and relies on the byte that says something changed.
    std::vector<u8> message = transforms({6, 1090});
    graph.apply_update(*reinterpret_cast<const SceneGraphUpdate*>(message.data()));
    EXPECT_EQ(graph.changed_mask()[changed_mask_any_byte], 1);
    set.update_row(3, graph);
    EXPECT_EQ(set.entry(0).world.m[3][0], 1190.0f);
    EXPECT_EQ(set.entry(1).world.m[3][0], 0.0f);
    set.update_row(9, graph); // a graph without entries
}

} // namespace
} // namespace korvalin
