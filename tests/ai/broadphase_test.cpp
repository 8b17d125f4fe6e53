// The broadphase grid: cells, the 3D overlap test, masks, id reuse and cell upkeep, and its
// script table over live and destroyed units.
#include "ai/broadphase.h"
#include "tests/ai/ai_script_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace korvalin::test {
namespace {

std::vector<u32> units_of(const PodArray<const BroadphaseEntry*>& found) {
    std::vector<u32> units;
    for (const BroadphaseEntry* entry : found)
        units.push_back(entry->unit);
    return units;
}

struct BroadphaseGrid : ::testing::Test {
    std::vector<u32> query(const Vector3& centre, f32 radius) {
        PodArray<const BroadphaseEntry*> found(default_allocator());
        grid.query(centre, radius, found);
        return units_of(found);
    }
    // The ids in the cell of the key; empty when the map has no such cell.
    std::vector<u32> cell(i32 x, i32 y) {
        const u32* slot = grid.cell_slots.get({x, y});
        if (!slot)
            return {};
        const PodArray<u32>& ids = grid.cells[*slot].ids;
        return std::vector<u32>(ids.begin(), ids.end());
    }

    Broadphase grid{default_allocator(), 1}; // cells 2 wide
};

TEST_F(BroadphaseGrid, EntriesLiveInTheCellOfTheirCentre) {
    const struct {
        f32 x;
        i32 cell;
    } cases[] = {{1.9f, 0}, {2.0f, 1}, {-0.1f, -1}, {0.0f, 0}, {-2.0f, -1}, {-2.01f, -2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(grid.cell_of({c.x, 0, 0}).x, c.cell);
        EXPECT_EQ(grid.cell_of({0, c.x, 0}).y, c.cell);
    }
    EXPECT_EQ(grid.cell_of({1e30f, 0, 0}).x, i32(0x80000000u));
}

TEST_F(BroadphaseGrid, SpheresOverlapStrictlyIn3D) {
    grid.add(10, {0, 0, 0}, 1, -1);
    grid.add(11, {3, 0, 0}, 1, -1);  // touches a radius-1 query sphere at (1, 0, 0)
    grid.add(12, {0, 0, 10}, 1, -1); // the same x and y, far in z
    grid.add(13, {2.9f, 0, 0}, 1, -1);
    EXPECT_EQ(query({1, 0, 0}, 1), (std::vector<u32>{10, 13}));
    EXPECT_EQ(query({0, 0, 9}, 0.5f), (std::vector<u32>{12}));
    // A huge radius walks the occupied cells instead of the whole block, in the same order.
    EXPECT_EQ(query({0, 0, 0}, 1e30f), (std::vector<u32>{10, 12, 11, 13}));
    EXPECT_EQ(query({0, 0, 0}, 1e6f), (std::vector<u32>{10, 12, 11, 13}));
    EXPECT_TRUE(query({NAN, 0, 0}, 1).empty());
}

TEST_F(BroadphaseGrid, BlockAndOccupiedWalksFindTheSameInTheSameOrder) {
    // A 6 x 6 block of occupied cells, so small queries walk their block of cells and large
    // ones the occupied cells; both must give every overlapping sphere, cell by cell in x, then
    // y, then the order of entry.
    struct Placed {
        Vector3 centre;
        u32 unit;
    };
    std::vector<Placed> placed;
    for (i32 i = -3; i < 3; ++i) {
        for (i32 j = -3; j < 3; ++j) {
            for (f32 offset : {0.3f, 1.4f}) {
                Placed p{{f32(2 * i) + offset, f32(2 * j) + 2 - offset, 0.1f * f32(i)},
                         u32(placed.size())};
                grid.add(p.unit, p.centre, 0.4f, -1);
                placed.push_back(p);
            }
        }
    }
    for (const Vector3& q : {Vector3{0, 0, 0}, Vector3{-1.5f, 2.5f, 0}, Vector3{3, -3, 0.2f}}) {
        for (f32 r : {0.5f, 1.5f, 3.0f, 20.0f}) {
            SCOPED_TRACE(testing::Message() << q.x << " " << q.y << " r " << r);
            std::vector<Placed> expected;
            for (const Placed& p : placed) {
                f32 dx = q.x - p.centre.x, dy = q.y - p.centre.y, dz = q.z - p.centre.z;
                if (dx * dx + dy * dy + dz * dz < (r + 0.4f) * (r + 0.4f))
                    expected.push_back(p);
            }
            std::stable_sort(
                expected.begin(), expected.end(), [&](const Placed& a, const Placed& b) {
                    BroadphaseCellKey ka = grid.cell_of(a.centre), kb = grid.cell_of(b.centre);
                    return ka.x != kb.x ? ka.x < kb.x : ka.y < kb.y;
                });
            std::vector<u32> units;
            for (const Placed& p : expected)
                units.push_back(p.unit);
            EXPECT_EQ(query(q, r), units);
        }
    }
}

TEST_F(BroadphaseGrid, MasksFilterInclusivelyOrExclusively) {
    grid.add(0, {0, 0, 0}, 1, 0);
    grid.add(1, {0.5f, 0, 0}, 1, 1);
    grid.add(2, {0, 0.5f, 0}, 1, 6);
    const struct {
        bool inclusive;
        i32 mask;
        std::vector<u32> units;
    } cases[] = {
        {true, 0, {0, 1, 2}},  {true, 2, {2}},   {true, 5, {1, 2}},
        {false, 0, {0, 1, 2}}, {false, -1, {0}}, {false, 4, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inclusive << " " << c.mask);
        PodArray<const BroadphaseEntry*> found(default_allocator());
        if (c.inclusive)
            grid.query_inclusive({0, 0, 0}, 1, c.mask, found);
        else
            grid.query_exclusive({0, 0, 0}, 1, c.mask, found);
        EXPECT_EQ(units_of(found), c.units);
    }
}

TEST_F(BroadphaseGrid, IdsAreReusedAndCellsKeptInOrder) {
    EXPECT_EQ(grid.add(100, {0, 0, 0}, 1, -1), 0u);
    EXPECT_EQ(grid.add(101, {0.5f, 0, 0}, 1, -1), 1u);
    EXPECT_TRUE(grid.remove(0));
    EXPECT_FALSE(grid.remove(0)); // a dead id: nothing changes, so 0 is handed out once
    EXPECT_FALSE(grid.move(0, {5, 5, 0}));
    EXPECT_EQ(grid.add(102, {0.2f, 0, 0}, 1, -1), 0u);
    EXPECT_EQ(grid.add(103, {0.3f, 0, 0}, 1, -1), 2u);
    EXPECT_TRUE(grid.verify());
    EXPECT_EQ(cell(0, 0), (std::vector<u32>{1, 0, 2}));

    // Into another cell: to the end of its list; the emptied cell leaves the map.
    EXPECT_TRUE(grid.move(1, {2.5f, 0, 0}));
    EXPECT_TRUE(grid.move(0, {2.1f, 0, 0}));
    EXPECT_TRUE(grid.move(2, {2.2f, 0, 0}));
    EXPECT_EQ(cell(1, 0), (std::vector<u32>{1, 0, 2}));
    EXPECT_TRUE(cell(0, 0).empty());
    EXPECT_EQ(grid.cell_slots.size(), 1u);
    EXPECT_TRUE(grid.verify());

    // Live entries in id order; the highest free id goes first afterwards.
    grid.add(104, {9, 9, 0}, 1, -1);
    grid.remove(1);
    grid.remove(3);
    PodArray<const BroadphaseEntry*> live(default_allocator());
    grid.live_entries(live);
    EXPECT_EQ(units_of(live), (std::vector<u32>{102, 103}));
    EXPECT_EQ(grid.add(105, {0, 0, 0}, 1, -1), 3u);
    EXPECT_EQ(grid.add(106, {0, 0, 0}, 1, -1), 1u);
    EXPECT_TRUE(grid.verify());
}

struct BroadphaseScriptTest : AiScriptTest {
    BroadphaseScriptTest() {
        EXPECT_EQ(run("b = Broadphase(1, 16)\n"
                      "a = World.spawn_unit(w, 'units/dot', Vector3(0, 0, 0))\n"
                      "c = World.spawn_unit(w, 'units/dot', Vector3(1, 0, 0))\n"
                      "d = World.spawn_unit(w, 'units/dot', Vector3(5, 0, 0))\n"
                      "ia = Broadphase.add(b, a, Vector3(0, 0, 0), 0.5)\n"
                      "ic = b:add(c, Vector3(1, 0, 0), 0.5, 2)\n"
                      "id = b:add(d, Vector3(5, 0, 0), 0.5, nil)\n"),
                  "");
    }
};

TEST_F(BroadphaseScriptTest, QueriesReportLiveUnits) {
    EXPECT_EQ(eval("ia .. ic .. id"), "012");
    EXPECT_EQ(eval("b:mask(ia) .. ' ' .. b:mask(ic) .. ' ' .. b:mask(id)"), "-1 2 0");
    ASSERT_EQ(run("r = {'x', 'y', 'z'}\n"
                  "n = b:query(Vector3(0.9, 0, 0), 0.6, r, nil, nil, true)"),
              "");
    EXPECT_EQ(eval("n == 2 and r[1] == c and r[2] == a and r[3] == 'z'"), "true");
    EXPECT_EQ(eval("b:query(Vector3(0.9, 0, 0), 0.6, {}, Broadphase.INCLUSIVE, 4)"), "1");
    EXPECT_EQ(eval("b:query(Vector3(0.9, 0, 0), 0.6, {}, Broadphase.EXCLUSIVE, 4)"), "1");
    EXPECT_EQ(eval("b:query(Vector3(0.9, 0, 0), 0.6, {}, 7)"), "0");
    ASSERT_EQ(run("b:set_mask(ic)\nb:move(id, Vector3(0.5, 0.5, 0))"), "");
    EXPECT_EQ(eval("b:mask(ic)"), "-1");
    EXPECT_EQ(eval("b:query(Vector3(0.5, 0, 0), 1, {})"), "3");

    // A destroyed unit's entry is skipped, in queries and in all.
    ASSERT_EQ(run("World.destroy_unit(w, c)"), "");
    EXPECT_EQ(eval("b:query(Vector3(0.5, 0, 0), 1, {})"), "2");
    ASSERT_EQ(run("b:remove(ia)\nall = b:all()"), "");
    EXPECT_EQ(eval("#all == 1 and all[1][3] == d and all[1][2] == 0.5 and "
                   "Vector3.y(all[1][1]) == 0.5"),
              "true");
    EXPECT_EQ(eval("b:add(a, Vector3(0, 0, 0), 1)"), "0");
}

TEST_F(BroadphaseScriptTest, RefusesDeadIdsAndBadArguments) {
    ASSERT_EQ(run("b:remove(ic)"), "");
    expect_refused({
        {"Broadphase(0)", "Broadphase: argument 1 must be a size above 0"},
        {"Broadphase(-1)", "Broadphase: argument 1 must be a size above 0"},
        {"Broadphase('big')", "Broadphase: argument 1 must be a size above 0"},
        {"b:remove(ic)", "Broadphase.remove: argument 2 must be a live entry id"},
        {"b:move(ic, Vector3(0, 0, 0))", "Broadphase.move: argument 2"},
        {"b:mask(ic)", "Broadphase.mask: argument 2"},
        {"b:set_mask(9, 1)", "Broadphase.set_mask: argument 2"},
        {"b:add(3, Vector3(0, 0, 0), 1)", "Broadphase.add: argument 2 must be a unit"},
        {"b:add(a, 3, 1)", "Broadphase.add: argument 3"},
        {"b:query(Vector3(0, 0, 0), 1)", "Broadphase.query: argument 4"},
        {"Broadphase.all({})", "Broadphase.all: argument 1 must be a broadphase"},
    });
    // The refused second remove left one free id: the next adds take it, then a new one.
    EXPECT_EQ(eval("b:add(a, Vector3(0, 0, 0), 1) .. b:add(a, Vector3(0, 0, 0), 1)"), "13");
}

} // namespace
} // namespace korvalin::test
