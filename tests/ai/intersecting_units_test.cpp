// AI.find_intersecting_units: the cube test along the longer horizontal extent, over live units.
#include "ai/intersecting_units.h"
#include "tests/ai/ai_script_fixture.h"

#include <algorithm>
#include <set>

namespace korvalin::test {
namespace {

using Pairs = std::set<std::pair<i32, i32>>;

// Puts the smaller index first, so a pair compares equal whichever way round it was reported. The
// set also merges repeats, which sweep uses to detect them.
Pairs pairs_of(const PodArray<IntersectingPair>& found) {
    Pairs pairs;
    for (const IntersectingPair& p : found)
        pairs.insert({std::min(p.first, p.second), std::max(p.first, p.second)});
    return pairs;
}

Pairs sweep(const std::vector<Vector3>& positions, f32 radius, u32 axis) {
    std::vector<i32> indices(positions.size());
    // Numbers the positions from 0, so a reported pair names places in the input vector.
    for (size_t i = 0; i < indices.size(); ++i)
        indices[i] = i32(i);
    PodArray<IntersectingPair> found(default_allocator());
    find_intersecting_pairs(positions.data(), indices.data(), u32(positions.size()), radius, axis,
                            found);
    // Fails if a pair is reported twice, including once in each order, as the set is then smaller
    // than the raw list.
    EXPECT_EQ(found.size(), pairs_of(found).size()) << "a pair reported twice";
    return pairs_of(found);
}

// With radius 1 the limit is 2 on each axis, and exactly 2 is already apart. The corner case is
// 2.12 apart in a straight line but only 1.5 on each of x and y, so it counts.
TEST(IntersectingPairs, PairPositionsCloserThanTwiceTheRadiusOnEveryAxis) {
    const struct {
        const char* what;
        std::vector<Vector3> positions;
        Pairs pairs;
    } cases[] = {
        {"1.9 apart", {{0, 0, 0}, {1.9f, 0, 0}}, {{0, 1}}},
        {"2.0 apart", {{0, 0, 0}, {2.0f, 0, 0}}, {}},
        {"a cube's corner, 2.12 apart", {{0, 0, 0}, {1.5f, 1.5f, 0}}, {{0, 1}}},
        {"apart in z", {{0, 0, 0}, {0, 0, 2.5f}}, {}},
        {"three at one place", {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, {{0, 1}, {0, 2}, {1, 2}}},
        {"one", {{0, 0, 0}}, {}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sweep(c.positions, 1, 0), c.pairs);
        // The axis may only change how the search proceeds, never which pairs it finds.
        EXPECT_EQ(sweep(c.positions, 1, 1), c.pairs);
    }
    // A crowd along y: the y sweep finds what the x sweep finds.
    std::vector<Vector3> crowd;
    // The limit is 1 here. Units 1 and 3 differ by 0.7 in x, 0.9 in y and 0 in z, so they pair;
    // units 0 and 1 differ by 1.3 in z and do not.
    for (i32 i = 0; i < 40; ++i)
        crowd.push_back({f32(i % 3) * 0.7f, f32(i) * 0.45f, f32(i % 2) * 1.3f});
    Pairs along_x = sweep(crowd, 0.5f, 0);
    // Without this, two empty results would pass the comparison below.
    EXPECT_FALSE(along_x.empty());
    EXPECT_EQ(sweep(crowd, 0.5f, 1), along_x);
}

TEST_F(AiScriptTest, IntersectingUnitsKeepTheirListPositionsAndSkipDestroyedOnes) {
    // The script gets a flat list with two entries per pair; pairs_text orders each pair and sorts
    // them, so the expected text does not depend on report order.
    ASSERT_EQ(run("u = {}\n"
                  "for i, x in ipairs({0, 1.9, 10, 11.5, 30}) do\n"
                  "    u[i] = World.spawn_unit(w, 'units/dot', Vector3(x, 0, 0))\n"
                  "end\n"
                  "function pairs_text(list)\n"
                  "    local t = {}\n"
                  "    for k = 1, #list, 2 do\n"
                  "        local a, b = math.min(list[k], list[k + 1]), "
                  "math.max(list[k], list[k + 1])\n"
                  "        t[#t + 1] = a .. '-' .. b\n"
                  "    end\n"
                  "    table.sort(t)\n"
                  "    return table.concat(t, ' ')\n"
                  "end"),
              "");
    EXPECT_EQ(eval("pairs_text(AI.find_intersecting_units(u, 1))"), "0-1 2-3");
    EXPECT_EQ(eval("#AI.find_intersecting_units({u[1]}, 1)"), "0");
    EXPECT_EQ(eval("#AI.find_intersecting_units({}, 1)"), "0");
    // Script index 2 is list position 1. The remaining pair is still 2-3, so a destroyed unit is
    // skipped without renumbering those after it.
    ASSERT_EQ(run("World.destroy_unit(w, u[2])"), "");
    EXPECT_EQ(eval("pairs_text(AI.find_intersecting_units(u, 1))"), "2-3");
    expect_refused({
        {"AI.find_intersecting_units({u[1], 3}, 1)",
         "AI.find_intersecting_units: argument 1 must be a table of units"},
        {"AI.find_intersecting_units(u)", "AI.find_intersecting_units: argument 2"},
    });
}

} // namespace
} // namespace korvalin::test
