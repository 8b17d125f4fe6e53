#include "world/scene_graph_jobs.h"

#include "tests/support/doubles/world_kit.h"
#include "tests/support/job_pool.h"
#include "tests/world/scene_graph_fixture.h"
#include "world/unit.h"

#include <gtest/gtest.h>

#include <memory>

namespace korvalin {
namespace {

// Units of the kit's world with nothing but the graphs the tests fill; they go with the list.
struct Units {
    explicit Units(test::WorldKit& kit) : kit(&kit) {}
    ~Units() {
        for (Unit* unit : list)
            kit->world->destroy_unit(unit);
    }

    Unit& add() {
        Unit* unit = nothing.spawn(*kit->world);
        list.push_back(unit);
        return *unit;
    }

    test::WorldKit* kit;
    test::MemoryUnitResource nothing{{}, {}};
    Array<Unit*> list{default_allocator()};
};

bool is_zero(const NodeMask& mask) {
    for (u8 byte : mask.bytes) {
        if (byte)
            return false;
    }
    return true;
}

TEST(SceneGraphJobs, BatchesAreAboutTwentyOfAtLeastTwentyItemsInFours) {
    struct Case {
        u32 items, batch, batches;
    } cases[] = {{8, 8, 1}, {100, 20, 5}, {1000, 52, 20}, {4, 4, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(batch_size(c.items, SceneGraphJobs::batch_policy), c.batch) << c.items;
        EXPECT_EQ(batch_count(c.items, SceneGraphJobs::batch_policy), c.batches) << c.items;
    }
}

// Every unit's graph updated, its mask in its own entry, fillers left zero; on one worker and
// on eight.
TEST(SceneGraphJobs, RunUpdatesEveryGraphIntoItsOwnMask) {
    test::WorldKit kit;
    for (u32 workers : {1u, 8u}) {
        test::JobPool pool(workers);
        SceneGraphJobs jobs(pool.jobs);
        for (u32 count : {0u, 5u, 100u, 1000u}) {
            SCOPED_TRACE(testing::Message() << workers << " workers, " << count << " units");
            std::mt19937 random(count);
            Units units(kit);
            for (u32 i = 0; i < count; ++i) {
                SceneGraph& graph = units.add().graph();
                test::fill_random_graph(graph, 1 + i % 9, random);
                // Unit i has 1 + i mod 9 nodes, all marked: its mask says whose it is.
                for (u32 node = 0; node < graph.node_count; ++node)
                    graph.mark_dirty(node);
                if (i % 3 == 0) {
                    graph.keep_previous_worlds(true);
                    graph.worlds[0].m[3][0] = 5.0f; // what the job must save
                }
            }
            Array<NodeMask> masks(default_allocator());
            jobs.run(units.list, masks);
            ASSERT_EQ(masks.size(), (count + 3) & ~3u);
            for (u32 i = 0; i < count; ++i) {
                SceneGraph& graph = units.list[i]->graph();
                NodeMask expected = {};
                for (u32 node = 0; node < graph.node_count; ++node)
                    mark_node(expected.bytes, node);
                EXPECT_EQ(std::memcmp(&masks[i], &expected, sizeof expected), 0) << i;
                EXPECT_EQ(graph.dirty[changed_mask_any_byte], 0);
                test::expect_worlds_near(graph, test::naive_worlds(graph));
                if (graph.previous_worlds) {
                    EXPECT_EQ(graph.previous_worlds[0].m[3][0], 5.0f);
                }
            }
            for (u32 i = count; i < masks.size(); ++i)
                EXPECT_TRUE(is_zero(masks[i])) << i;
        }
    }
}

// Units hang under each other: a grandchild at depth 2 sees where its parent and grandparent
// moved in the same frame.
TEST(SceneGraphJobs, LinkedUnitsSeeTheirParentsOfTheSameFrame) {
    test::WorldKit kit;
    for (u32 workers : {1u, 8u}) {
        test::JobPool pool(workers);
        SceneGraphJobs jobs(pool.jobs);
        std::mt19937 random(workers);
        Units units(kit);
        Unit& top = units.add();
        test::fill_random_graph(top.graph(), 3, random);
        Units linked(kit);
        for (u32 depth = 0; depth < 2; ++depth)
            test::fill_random_graph(linked.add().graph(), 4, random);
        // Linked deepest first, so that the world's linked list is not in depth order. Linking
        // snaps the child's root onto the parent's node; its random pose is put back.
        Unit* parents[] = {&top, linked.list[0]};
        for (u32 depth : {1u, 0u}) {
            Unit* unit = linked.list[depth];
            NodeTransform root = unit->graph().locals[0];
            kit.world->link_unit(unit, 0, parents[depth], 2);
            unit->graph().locals[0] = root;
        }
        ASSERT_EQ(linked.list[0]->list_positions().linked, 1);
        for (u32 frame = 0; frame < 2; ++frame) {
            top.graph().locals[0].position.x += 3.0f;
            top.graph().mark_dirty(0);
            Array<NodeMask> masks(default_allocator());
            jobs.run(units.list, masks);
            Array<NodeMask> linked_masks(default_allocator());
            ASSERT_TRUE(linked_masks.resize(2));
            jobs.run_linked(&linked.list[0], 1, &linked_masks);
            jobs.run_linked(&linked.list[1], 1, &linked_masks);
            jobs.run_linked(nullptr, 0, &linked_masks);

            const Matrix4x4* above = top.graph().worlds;
            for (Unit* unit : {linked.list[0], linked.list[1]}) {
                SceneGraph& graph = unit->graph();
                test::expect_worlds_near(graph, test::naive_worlds(graph, above[2]));
                EXPECT_TRUE(node_bit(linked_masks[unit->list_positions().linked].bytes, 0));
                above = graph.worlds;
            }
        }
    }
}

} // namespace
} // namespace korvalin
