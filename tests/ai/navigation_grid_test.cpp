// Navigation grids: sparse height blocks, standing and closest-cell queries, rays and swept
// circles across steps, the A* and flight searches, and the NavigationGrid table.
#include "ai/game/game_script_api.h"
#include "ai/game/navigation_grid.h"
#include "tests/ai/ai_script_fixture.h"
#include "tests/ai/expect_vector.h"
#include "tests/support/log_capture.h"

#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

namespace korvalin::test {
namespace {

constexpr f32 inf = std::numeric_limits<f32>::infinity();
constexpr i32 i32_max = std::numeric_limits<i32>::max();
constexpr i32 i32_min = std::numeric_limits<i32>::min();

struct Grid : ::testing::Test {
    // Cells x0..x1, y0..y1 (inclusive) at height h.
    void fill(i32 x0, i32 y0, i32 x1, i32 y1, f32 h) {
        for (i32 x = x0; x <= x1; ++x) {
            for (i32 y = y0; y <= y1; ++y)
                *grid.height_cell(x, y) = h;
        }
    }
    std::vector<GridCell> path(GridSearchResult& result, GridCell from, GridCell to,
                               GridSearchOptions options = {}, bool flight = false) {
        PodArray<GridCell> cells(default_allocator());
        result = flight ? grid.find_flight_path(from, to, options, cells)
                        : grid.find_path(from, to, options, cells);
        return std::vector<GridCell>(cells.begin(), cells.end());
    }

    TestAllocator allocator{"grid"};
    NavigationGrid grid{allocator, 0.5f};
};

TEST_F(Grid, HeightsLiveInSparseBlocksOfEightByEight) {
    EXPECT_EQ(grid.height_at(0, 0), inf);
    EXPECT_EQ(grid.height_at(i32_min, i32_max), inf);
    EXPECT_FALSE(grid.can_stand_here({0.5f, 0.5f, 0}, 0.4f));
    EXPECT_EQ(grid.block_count(), 0u);

    *grid.height_cell(-1, -1) = 2;
    EXPECT_EQ(grid.block_count(), 1u);
    // The block's other 63 cells are still unwritten.
    for (i32 x = -8; x < 0; ++x) {
        for (i32 y = -8; y < 0; ++y)
            EXPECT_EQ(grid.height_at(x, y), x == -1 && y == -1 ? 2 : inf);
    }
    *grid.height_cell(-8, -8) = 3;
    EXPECT_EQ(grid.block_count(), 1u);
    *grid.height_cell(-9, 0) = 4;
    EXPECT_EQ(grid.block_count(), 2u);
    EXPECT_EQ(grid.height_at(-1, -1), 2);
    EXPECT_EQ(grid.height_at(-8, -8), 3);

    // The ends of the range are blocks of their own, and neighbours across the wrap.
    *grid.height_cell(i32_max, 5) = 1;
    *grid.height_cell(i32_min, 5) = 1;
    EXPECT_EQ(grid.block_count(), 4u);
    GridSearchResult result;
    EXPECT_EQ(path(result, {i32_max, 5}, {i32_min, 5}),
              (std::vector<GridCell>{{i32_max, 5}, {i32_min, 5}}));
    EXPECT_EQ(result, FULL);
}

TEST_F(Grid, PointsMapToCellsByFloor) {
    const struct {
        f32 coordinate;
        i32 cell;
    } cases[] = {{0.0f, 0},   {0.99f, 0},      {-0.01f, -1},     {-1.0f, -1},
                 {-1.5f, -2}, {3e9f, i32_min}, {-3e9f, i32_min}, {NAN, i32_min}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.coordinate);
        EXPECT_EQ(NavigationGrid::cell_of(c.coordinate), c.cell);
    }
}

TEST_F(Grid, StandingNeedsLowCellsWithinTheStepUnderTheCircle) {
    fill(0, 0, 5, 5, 0);
    *grid.height_cell(3, 3) = 1;
    *grid.height_cell(0, 0) = 1000;
    const struct {
        Vector3 position;
        f32 radius;
        bool stands;
    } cases[] = {
        {{2.5f, 2.5f, 0}, 0.4f, true},   {{3.5f, 3.5f, 0}, 0.4f, true}, // the raised cell alone
        {{2.5f, 3.5f, 0}, 1.1f, false},  // the raised cell's centre inside the circle
        {{2.5f, 3.5f, 0}, 1.0f, true},   // its centre exactly on the circle
        {{0.5f, 0.5f, 0}, 0.1f, false},  // a blocked cell
        {{1.5f, 0.5f, 0}, 1.1f, false},  // a blocked cell under the circle
        {{10.5f, 10.5f, 0}, 0.1f, false} // never written
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.position.x << ", " << c.position.y << " r " << c.radius);
        EXPECT_EQ(grid.can_stand_here(c.position, c.radius), c.stands);
    }
}

TEST_F(Grid, ClosestCellKeepsToTheBandWithinTheRadius) {
    fill(0, 0, 4, 4, 2);
    *grid.height_cell(2, 2) = 1000;
    *grid.height_cell(4, 2) = 999;
    *grid.height_cell(0, 2) = 999;
    GridCell cell{-1, -1};
    // The own cell first; else the nearest centre; ties keep the lower x.
    ASSERT_TRUE(grid.find_closest_cell({2.5f, 2.5f, 0}, 3, 500, 5000, cell));
    EXPECT_EQ(cell, (GridCell{0, 2}));
    ASSERT_TRUE(grid.find_closest_cell({3.5f, 2.5f, 0}, 3, 500, 1e9f, cell));
    EXPECT_EQ(cell, (GridCell{4, 2}));
    ASSERT_TRUE(grid.find_closest_cell({4.5f, 2.5f, 0}, 0.1f, 500, 1000, cell));
    EXPECT_EQ(cell, (GridCell{4, 2}));
    // A maximum above 1000 counts as 1000: blocked cells never qualify.
    EXPECT_FALSE(grid.find_closest_cell({2.5f, 2.5f, 0}, 1.2f, 999.5f, 5000, cell));
    EXPECT_FALSE(grid.find_closest_cell({2.5f, 2.5f, 0}, 1, 0, 3, cell)); // (2, 3) lies at 1.0
    EXPECT_EQ(cell, (GridCell{4, 2}));
}

TEST_F(Grid, RaysStopAtStepsWithTheStepsNormal) {
    fill(0, 0, 3, 0, 0);
    *grid.height_cell(1, 0) = 1;
    *grid.height_cell(2, 0) = 1;
    Vector3 hit, normal;
    EXPECT_FALSE(grid.trace_ray({0.5f, 0.5f, 0}, {2.5f, 0.5f, 0}, hit, normal));
    expect_vector(hit, {1, 0.5f, 0});
    expect_vector(normal, {-1, 0, 0});
    EXPECT_FALSE(grid.trace_ray({2.5f, 0.5f, 0}, {0.5f, 0.5f, 0}, hit, normal));
    expect_vector(hit, {1, 0.5f, 1});
    expect_vector(normal, {1, 0, 0});
    // Along y, and a clear ray gives its end.
    fill(5, 0, 5, 3, 0);
    *grid.height_cell(5, 2) = 3;
    EXPECT_FALSE(grid.trace_ray({5.5f, 0.2f, 0}, {5.9f, 3.8f, 0}, hit, normal));
    expect_vector(hit, {5.5f + 0.4f * 1.8f / 3.6f, 2, 0});
    expect_vector(normal, {0, -1, 0});
    EXPECT_TRUE(grid.trace_ray({1.5f, 0.5f, 0}, {2.5f, 0.5f, 7}, hit, normal));
    expect_vector(hit, {2.5f, 0.5f, 7});
    // A ray may leave a blocked cell, never enter one.
    *grid.height_cell(3, 0) = 1500;
    EXPECT_TRUE(grid.trace_ray({3.5f, 0.5f, 0}, {2.5f, 0.5f, 0}, hit, normal));
    EXPECT_FALSE(grid.trace_ray({2.5f, 0.5f, 0}, {3.5f, 0.5f, 0}, hit, normal));
}

TEST_F(Grid, ASweptCircleStopsShortOfAStepBesideItsEnd) {
    fill(0, 0, 5, 5, 0);
    *grid.height_cell(3, 3) = 1;
    Vector3 stop, normal;
    // The left side ray (y 3.2) meets the raised cell at x 3, beyond the end (3.2) but within
    // the radius: the circle stops where its edge would touch it.
    EXPECT_FALSE(grid.sweep_circle({0.5f, 2.7f, 0}, {3.2f, 2.7f, 0}, 0.5f, stop, normal));
    expect_vector(stop, {2.5f, 2.7f, 0});
    expect_vector(normal, {-1, 0, 0});
    // Away from the step the way is clear, and so is a move shorter than 1e-5.
    EXPECT_TRUE(grid.sweep_circle({0.5f, 1.5f, 0}, {3.2f, 1.5f, 0}, 0.5f, stop, normal));
    expect_vector(stop, {3.2f, 1.5f, 0});
    EXPECT_TRUE(grid.sweep_circle({2.5f, 2.7f, 0}, {2.5f, 2.7f, 0}, 0.5f, stop, normal));
}

// Outside the written blocks no cell has ground, so every walk keeps to their box: the largest
// radius or a ray from a billion cells away answers at once, and as a small walk would. The
// written area is 0..7 x 0..7 (one block); cells 0..3 x 0..3 lie at 2, (3, 1) at 5.
TEST_F(Grid, WalksKeepToTheWrittenArea) {
    fill(0, 0, 3, 3, 2);
    *grid.height_cell(3, 1) = 5;
    for (f32 radius : {200.0f, 65536.0f, NavigationGrid::max_radius}) {
        SCOPED_TRACE(radius);
        GridCell cell{-1, -1};
        ASSERT_TRUE(grid.find_closest_cell({100.5f, 1.5f, 0}, radius, 1, 3, cell));
        EXPECT_EQ(cell, (GridCell{3, 0})); // ties keep the lower x, then the lower y
        // A circle reaching past the written cells stands on no ground.
        EXPECT_FALSE(grid.can_stand_here({1.5f, 1.5f, 0}, radius));
    }
    // The largest circle reaches the written cells from ten million cells away; from a billion
    // none does, and the walk says so at once.
    GridCell cell{-1, -1};
    ASSERT_TRUE(grid.find_closest_cell({-1e7f, -1e7f, 0}, NavigationGrid::max_radius, 4, 6, cell));
    EXPECT_EQ(cell, (GridCell{3, 1}));
    EXPECT_FALSE(grid.find_closest_cell({-1e9f, -1e9f, 0}, NavigationGrid::max_radius, 4, 6, cell));
    EXPECT_TRUE(grid.can_stand_here({1.5f, 1.5f, 0}, 1.4f));
    EXPECT_FALSE(grid.can_stand_here({2.5f, 1.5f, 0}, 1.2f)); // (3, 1) is out of the step

    Vector3 hit, normal;
    // Into the written area from far away: the step at (3, 1) stops it as from nearby.
    EXPECT_FALSE(grid.trace_ray({1e9f, 1.5f, 0}, {0.5f, 1.5f, 0}, hit, normal));
    expect_vector(hit, {3, 1.5f, 5});
    expect_vector(normal, {1, 0, 0});
    EXPECT_TRUE(grid.trace_ray({1e9f, 1e9f, 0}, {0.5f, 0.5f, 0}, hit, normal));
    // From cells without ground into ground is no step; out of the area is.
    EXPECT_TRUE(grid.trace_ray({-1e9f, 0.5f, 0}, {2.5f, 0.5f, 0}, hit, normal));
    EXPECT_FALSE(grid.trace_ray({0.5f, 0.5f, 0}, {-1e9f, -1e9f, 0}, hit, normal));
    // Past the area altogether the way is clear.
    EXPECT_TRUE(grid.trace_ray({-1e9f, 1e9f, 0}, {1e9f, 1e9f, 0}, hit, normal));
    expect_vector(hit, {1e9f, 1e9f, 0});
    // The circle's edge touches the step's border at x 3, also on a sweep whose length squared
    // is past the float range.
    EXPECT_FALSE(grid.sweep_circle({1e4f, 1.5f, 0}, {0.5f, 1.5f, 0}, 0.5f, hit, normal));
    EXPECT_NEAR(hit.x, 3.5f, 0.01f);
    EXPECT_FALSE(grid.sweep_circle({0.5f, 1.5f, 0}, {2e19f, 1.5f, 0}, 0.5f, hit, normal));
    expect_vector(hit, {2.5f, 1.5f, 0});
    expect_vector(normal, {-1, 0, 0});
}

// Writes at both ends of the range make the box of the written blocks the whole plane; the
// walks still visit only cells near the blocks, counted against what was written, and answer as
// they do without the far writes (the cases above).
TEST_F(Grid, FarApartWritesLeaveEveryWalkNearTheBlocks) {
    fill(0, 0, 3, 3, 2);
    *grid.height_cell(3, 1) = 5;
    *grid.height_cell(i32_min, i32_min) = 2;
    *grid.height_cell(i32_max, i32_max) = 2;
    ASSERT_EQ(grid.block_count(), 3u);
    const u64 block_cells = 64 * grid.block_count();
    // The cells one call visits.
    auto visits = [&](const std::function<void()>& call) {
        u64 before = grid.cells_visited();
        call();
        return grid.cells_visited() - before;
    };
    GridCell cell{-1, -1};
    Vector3 hit, normal;
    for (f32 radius : {65536.0f, NavigationGrid::max_radius}) {
        SCOPED_TRACE(radius);
        EXPECT_LE(visits([&] {
                      ASSERT_TRUE(grid.find_closest_cell({100.5f, 1.5f, 0}, radius, 1, 3, cell));
                      EXPECT_EQ(cell, (GridCell{3, 0}));
                  }),
                  1 + block_cells);
        // The written cells in reach and two more per row, with a row per written cell at most.
        EXPECT_LE(visits([&] {
                      EXPECT_FALSE(grid.can_stand_here({1.5f, 1.5f, 0}, radius));
                  }),
                  1 + 3 * block_cells);
    }
    EXPECT_TRUE(grid.can_stand_here({1.5f, 1.5f, 0}, 1.4f));
    EXPECT_LE(visits([&] {
                  ASSERT_TRUE(grid.find_closest_cell({-1e7f, -1e7f, 0}, NavigationGrid::max_radius,
                                                     4, 6, cell));
                  EXPECT_EQ(cell, (GridCell{3, 1}));
              }),
              1 + block_cells);
    EXPECT_LE(visits([&] {
                  EXPECT_FALSE(grid.find_closest_cell({-1e9f, -1e9f, 0}, NavigationGrid::max_radius,
                                                      4, 6, cell));
              }),
              1 + block_cells);

    const u64 ray_cells = block_cells + 1025;
    EXPECT_LE(visits([&] {
                  EXPECT_TRUE(grid.trace_ray({1e9f, 1e9f, 0}, {0.5f, 0.5f, 0}, hit, normal));
                  expect_vector(hit, {0.5f, 0.5f, 0});
              }),
              ray_cells);
    EXPECT_LE(visits([&] {
                  EXPECT_FALSE(grid.trace_ray({1e9f, 1.5f, 0}, {0.5f, 1.5f, 0}, hit, normal));
                  expect_vector(hit, {3, 1.5f, 5});
                  expect_vector(normal, {1, 0, 0});
              }),
              ray_cells);
    EXPECT_LE(visits([&] {
                  EXPECT_FALSE(grid.trace_ray({0.5f, 0.5f, 0}, {-1e9f, -1e9f, 0}, hit, normal));
              }),
              ray_cells);
    EXPECT_LE(
        visits([&] {
            EXPECT_FALSE(grid.sweep_circle({1e4f, 1.5f, 0}, {0.5f, 1.5f, 0}, 0.5f, hit, normal));
            EXPECT_NEAR(hit.x, 3.5f, 0.01f);
        }),
        3 * ray_cells);
}

// What a ray answers by the plain walk: cell by cell from the start's cell over every step, the
// decision summed in doubles, which is exact for coordinates on a grid of 1/8 within a few
// thousand cells.
struct PlainWalk {
    bool clear = true;
    Vector3 hit, normal;
};

PlainWalk plain_walk(const NavigationGrid& grid, const Vector3& from, const Vector3& to) {
    PlainWalk walk{true, to, {0, 0, 0}};
    i32 x = NavigationGrid::cell_of(from.x), y = NavigationGrid::cell_of(from.y);
    const i32 tx = NavigationGrid::cell_of(to.x), ty = NavigationGrid::cell_of(to.y);
    const i32 sx = from.x < to.x ? 1 : -1, sy = from.y < to.y ? 1 : -1;
    const f64 dx = std::fabs(f64(to.x) - from.x), dy = std::fabs(f64(to.y) - from.y);
    f64 decision = (sx > 0 ? x + 1 - f64(from.x) : f64(from.x) - x) * dy -
                   (sy > 0 ? y + 1 - f64(from.y) : f64(from.y) - y) * dx;
    for (i64 i = std::abs(i64(tx) - x) + std::abs(i64(ty) - y); i > 0; --i) {
        const bool along_y = dy != 0 && (dx == 0 || decision >= 0);
        const i32 nx = along_y ? x : x + sx, ny = along_y ? y + sy : y;
        decision += along_y ? -dx : dy;
        const f32 left = grid.height_at(x, y);
        if (left < 1000 && std::fabs(left - grid.height_at(nx, ny)) >= grid.step_height) {
            walk.clear = false;
            if (along_y) {
                const f32 border = f32(sy > 0 ? ny : ny + 1);
                walk.hit = {to.x + (border - to.y) * (to.x - from.x) / (to.y - from.y), border,
                            left};
                walk.normal = {0, f32(-sy), 0};
            } else {
                const f32 border = f32(sx > 0 ? nx : nx + 1);
                walk.hit = {border, to.y + (border - to.x) * (to.y - from.y) / (to.x - from.x),
                            left};
                walk.normal = {f32(-sx), 0, 0};
            }
            return walk;
        }
        x = nx;
        y = ny;
    }
    return walk;
}

// The same ray on a grid and on a copy of it with writes at both ends of the range: the far
// writes make the copy walk block by block, and it must answer exactly as the grid does.
void expect_same_ray(const NavigationGrid& grid, const NavigationGrid& far, const Vector3& from,
                     const Vector3& to) {
    Vector3 hit, normal, far_hit, far_normal;
    const bool clear = grid.trace_ray(from, to, hit, normal);
    ASSERT_EQ(far.trace_ray(from, to, far_hit, far_normal), clear);
    expect_vector(far_hit, hit, 0);
    expect_vector(far_normal, normal, 0);
}

struct GridWithFarWrites : Grid {
    // Cells (x, y) with x0 <= x <= x1 and s0 <= x + y <= s1 at h, on both grids.
    void band(i32 x0, i32 x1, i32 s0, i32 s1, f32 h) {
        for (i32 x = x0; x <= x1; ++x) {
            for (i32 s = s0; s <= s1; ++s)
                set(x, s - x, h);
        }
    }
    void set(i32 x, i32 y, f32 h) {
        *grid.height_cell(x, y) = h;
        *far.height_cell(x, y) = h;
    }
    void add_far_writes() {
        *far.height_cell(i32_min, i32_min) = 2;
        *far.height_cell(i32_max, i32_max) = 2;
    }

    NavigationGrid far{allocator, 0.5f};
};

// Lines through lattice points: at each corner the walk steps in y first, whichever block's
// cells it is in there. Each ray's answer with the far writes is the one without them.
TEST_F(GridWithFarWrites, RaysThroughCornersStepAsTheWholeWalk) {
    // Ground at 0 on the cells with x0 <= x <= x1 and low <= x + y <= low + 1; few enough blocks
    // for the rays to be walked block by block beside the far writes.
    struct Band {
        i32 x0, x1, low;
    };
    struct Ray {
        Vector3 from, to;
    };
    struct Answer {
        bool clear;
        Vector3 hit, normal;
    };
    const struct {
        const char* name;
        Band band;
        GridCell raised; // at 5
        Ray ray;
        Answer answer;
    } cases[] = {
        // The line only touches the raised cell's corner at (-1, 10).
        {"corner touched",
         {-6, 6, 7},
         {-1, 10},
         {{-1000.5f, 1009.5f, 0}, {0.5f, 8.5f, 0}},
         {true, {0.5f, 8.5f, 0}, {0, 0, 0}}},
        // From (9, 10) both ways on are steps; the walk steps in y first.
        {"corner crossed",
         {-6, 12, 19},
         {9, 11},
         {{1000.5f, -980.5f, 0}, {0.5f, 19.5f, 0}},
         {false, {9, 11, 0}, {0, -1, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        band(c.band.x0, c.band.x1, c.band.low, c.band.low + 1, 0);
        set(c.raised.x, c.raised.y, 5);
        for (bool far_writes : {false, true}) {
            SCOPED_TRACE(far_writes ? "with far writes" : "near writes only");
            if (far_writes)
                add_far_writes();
            const NavigationGrid& walked = far_writes ? far : grid;
            Vector3 hit, normal;
            EXPECT_EQ(walked.trace_ray(c.ray.from, c.ray.to, hit, normal), c.answer.clear);
            expect_vector(hit, c.answer.hit);
            expect_vector(normal, c.answer.normal, 0);
        }
    }
}

// Random heights in two clusters far apart (rays between them are walked block by block) and
// long rays into and between them, many through lattice points: every ray answers as the plain
// walk, with and without writes at the range's ends, within the walk's bound of cells; swept
// circles answer alike.
TEST_F(GridWithFarWrites, LongRaysAnswerAsThePlainWalkWhereverTheBlocksLie) {
    std::mt19937 random(113);
    const GridCell clusters[] = {{0, 0}, {2500, 1700}};
    // Mostly flat ground, with a few steps, walls and holes.
    const f32 heights[] = {0.5f, 1, 1000, inf, 0.25f};
    for (const GridCell& centre : clusters) {
        for (i32 x = -12; x <= 12; ++x) {
            for (i32 y = -12; y <= 12; ++y) {
                const u32 pick = random() % 64;
                set(centre.x + x, centre.y + y, pick < std::size(heights) ? heights[pick] : 0);
            }
        }
    }
    add_far_writes();
    // A point near a cluster on the grid of 1/8, often on a cell's corner or border.
    auto near = [&](GridCell centre, i32 reach) {
        auto coordinate = [&](i32 middle) {
            const i32 cell = middle + i32(random() % u32(2 * reach + 1)) - reach;
            const i32 eighths[] = {0, 0, 4, i32(random() % 8)};
            return f32(cell) + f32(eighths[random() % 4]) / 8;
        };
        return Vector3{coordinate(centre.x), coordinate(centre.y), 0};
    };
    u64 blocked = 0;
    for (int i = 0; i < 1500; ++i) {
        const GridCell& target = clusters[random() % 2];
        Vector3 from, to = near(target, 14);
        switch (i % 3) {
        case 0: // between the clusters
            from = near(clusters[(&target - clusters) ^ 1], 14);
            break;
        case 1: { // from far off along a slope of small whole numbers, through lattice points
            const i32 run = 1 + i32(random() % 3), rise = 1 + i32(random() % 3);
            const f32 length = f32(100 + random() % 1900);
            const f32 sx = random() % 2 ? 1.0f : -1.0f, sy = random() % 2 ? 1.0f : -1.0f;
            from = {to.x + sx * run * length, to.y + sy * rise * length, 0};
            break;
        }
        default: // from anywhere within a few thousand cells
            from = near(target, 3000);
        }
        SCOPED_TRACE(testing::Message()
                     << "from " << from.x << ", " << from.y << " to " << to.x << ", " << to.y);
        const PlainWalk plain = plain_walk(grid, from, to);
        blocked += !plain.clear;
        Vector3 hit, normal;
        ASSERT_EQ(grid.trace_ray(from, to, hit, normal), plain.clear);
        expect_vector(normal, plain.normal, 0);
        expect_vector(hit, plain.hit, 1e-3f);
        const u64 before = far.cells_visited();
        expect_same_ray(grid, far, from, to);
        EXPECT_LE(far.cells_visited() - before, 64 * far.block_count() + 1025);

        Vector3 stop, far_stop, far_normal;
        const f32 radius = f32(random() % 8) / 4;
        ASSERT_EQ(far.sweep_circle(from, to, radius, far_stop, far_normal),
                  grid.sweep_circle(from, to, radius, stop, normal));
        expect_vector(far_stop, stop, 0);
        expect_vector(far_normal, normal, 0);
    }
    // Both answers are common.
    EXPECT_GT(blocked, 300u);
    EXPECT_LT(blocked, 1200u);
}

// A position with a non-finite coordinate names no cell: nothing is found or stood on, and a
// ray or circle from or toward one counts as clear at once.
TEST_F(Grid, NonFinitePositionsWalkNothing) {
    fill(0, 0, 3, 3, 2);
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    GridCell cell{-1, -1};
    Vector3 hit, normal;
    for (const Vector3& odd : {Vector3{nan, 1, 0}, Vector3{1, inf, 0}, Vector3{1, 1, -inf}}) {
        EXPECT_FALSE(grid.find_closest_cell(odd, 1e9f, 1, 3, cell));
        EXPECT_FALSE(grid.can_stand_here(odd, 1));
        EXPECT_TRUE(grid.trace_ray(odd, {1.5f, 1.5f, 0}, hit, normal));
        EXPECT_TRUE(grid.trace_ray({1.5f, 1.5f, 0}, odd, hit, normal));
        EXPECT_TRUE(grid.sweep_circle({1.5f, 1.5f, 0}, odd, 0.5f, hit, normal));
    }
}

// A radius that is negative, NaN or past the largest makes no circle: it stands nowhere, finds
// no cell, and its sweep goes nowhere, whether the way is blocked or clear.
TEST_F(Grid, RadiiOutsideTheUsableRangeMakeNoCircle) {
    fill(0, 0, 9, 3, 0);
    *grid.height_cell(6, 1) = 1;
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    GridCell cell{-1, -1};
    Vector3 stop, normal;
    for (f32 radius : {nan, inf, -inf, -1.0f, -1e-30f, 16777218.0f, 1e9f, 3e38f}) {
        SCOPED_TRACE(radius);
        EXPECT_FALSE(grid.can_stand_here({1.5f, 1.5f, 0}, radius));
        EXPECT_FALSE(grid.find_closest_cell({1.5f, 1.5f, 0}, radius, -1, 1, cell));
        for (const Vector3& to : {Vector3{8.5f, 1.5f, 0}, Vector3{4.5f, 1.5f, 0}}) {
            EXPECT_FALSE(grid.sweep_circle({1.5f, 1.5f, 0}, to, radius, stop, normal));
            expect_vector(stop, {1.5f, 1.5f, 0});
            expect_vector(normal, {0, 0, 0});
        }
    }
    // The range's ends are circles.
    for (f32 radius : {0.0f, -0.0f}) {
        EXPECT_TRUE(grid.can_stand_here({6.5f, 1.5f, 0}, radius));
        EXPECT_TRUE(grid.sweep_circle({1.5f, 1.5f, 0}, {4.5f, 1.5f, 0}, radius, stop, normal));
        EXPECT_FALSE(grid.sweep_circle({1.5f, 1.5f, 0}, {8.5f, 1.5f, 0}, radius, stop, normal));
        expect_vector(stop, {6, 1.5f, 0});
    }
    EXPECT_FALSE(grid.can_stand_here({1.5f, 1.5f, 0}, NavigationGrid::max_radius));
    ASSERT_TRUE(grid.find_closest_cell({-100, 1.5f, 0}, NavigationGrid::max_radius, -1, 1, cell));
    EXPECT_EQ(cell, (GridCell{0, 1}));
    // The circle overlaps the step from the start: it stops a radius behind the step's border.
    EXPECT_FALSE(grid.sweep_circle({1.5f, 1.5f, 0}, {8.5f, 1.5f, 0}, NavigationGrid::max_radius,
                                   stop, normal));
    expect_vector(normal, {-1, 0, 0});
}

TEST_F(Grid, SearchesEndAsTheirCasesSay) {
    GridSearchResult result;
    EXPECT_TRUE(path(result, {0, 0}, {1, 1}).empty());
    EXPECT_EQ(result, OUT_OF_BOUNDS);

    fill(0, 0, 4, 4, 0);
    fill(10, 10, 12, 12, 0); // a pad no way reaches
    EXPECT_EQ(path(result, {2, 2}, {2, 2}), (std::vector<GridCell>{{2, 2}}));
    EXPECT_EQ(result, FULL);

    GridSearchOptions no_budget;
    no_budget.max_search_nodes = 0;
    EXPECT_EQ(path(result, {2, 2}, {4, 4}, no_budget), (std::vector<GridCell>{{2, 2}}));
    EXPECT_EQ(result, PARTIAL);

    // The enclosed area is exhausted: the path leads to the cell nearest the goal.
    std::vector<GridCell> cells = path(result, {0, 0}, {11, 11});
    EXPECT_EQ(result, FAIL);
    ASSERT_FALSE(cells.empty());
    EXPECT_EQ(cells.front(), (GridCell{0, 0}));
    EXPECT_EQ(cells.back(), (GridCell{4, 4}));
}

TEST_F(Grid, PathsGoAroundWallsWithoutCuttingCorners) {
    fill(0, 0, 6, 5, 0);
    fill(3, 0, 3, 3, 1000); // a wall with a gap at y 4 and 5
    GridSearchResult result;
    std::vector<GridCell> cells = path(result, {0, 1}, {6, 1});
    ASSERT_EQ(result, FULL);
    for (size_t i = 0; i < cells.size(); ++i) {
        EXPECT_LT(grid.height_at(cells[i].x, cells[i].y), 1000);
        if (i == 0)
            continue;
        i32 dx = cells[i].x - cells[i - 1].x, dy = cells[i].y - cells[i - 1].y;
        ASSERT_TRUE(std::abs(dx) <= 1 && std::abs(dy) <= 1 && (dx || dy));
        // A diagonal step needs both cells beside it low.
        if (dx && dy) {
            EXPECT_LT(grid.height_at(cells[i - 1].x + dx, cells[i - 1].y), 1000);
            EXPECT_LT(grid.height_at(cells[i - 1].x, cells[i - 1].y + dy), 1000);
        }
    }
    EXPECT_EQ(cells.back(), (GridCell{6, 1}));

    // One raised corner cell: the diagonal from (10, 0) to (11, 1) goes round it.
    fill(10, 0, 11, 1, 0);
    *grid.height_cell(11, 0) = 0.5f;
    EXPECT_EQ(path(result, {10, 0}, {11, 1}), (std::vector<GridCell>{{10, 0}, {10, 1}, {11, 1}}));
}

TEST_F(Grid, FlightEndsFartherFromTheThreatAndNeverFull) {
    fill(-30, -30, 30, 30, 0);
    GridSearchResult result;
    std::vector<GridCell> cells = path(result, {0, 0}, {-1, 0}, {}, true);
    EXPECT_EQ(result, PARTIAL);
    ASSERT_GT(cells.size(), 1u);
    auto distance = [](GridCell c) { return std::hypot(f64(c.x + 1), f64(c.y)); };
    EXPECT_GT(distance(cells.back()), distance(cells.front()) + 5);
    // A small area is exhausted: FAIL, at the farthest cell from the threat.
    fill(100, 0, 102, 0, 0);
    cells = path(result, {100, 0}, {99, 0}, {}, true);
    EXPECT_EQ(result, FAIL);
    EXPECT_EQ(cells.back(), (GridCell{102, 0}));
}

// A target half the range away on both axes: its squared distance is 2^63. The searches end
// over the reachable area as for any far target, with a path of neighbouring cells in it.
TEST_F(Grid, SearchesTowardTargetsHalfTheRangeAway) {
    fill(0, 0, 4, 4, 0);
    const struct {
        GridCell start, target;
    } cases[] = {
        {{0, 0}, {i32_min, i32_min}},
        {{4, 4}, {-i32_max + 3, -i32_max + 3}},
        {{2, 0}, {i32_min + 2, i32_min}},
    };
    for (const auto& c : cases) {
        for (bool flight : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.target.x << (flight ? " flight" : " ground"));
            GridSearchResult result;
            const std::vector<GridCell> cells = path(result, c.start, c.target, {}, flight);
            EXPECT_EQ(result, FAIL); // the 25 cells are exhausted within the budget
            ASSERT_FALSE(cells.empty());
            EXPECT_EQ(cells.front(), c.start);
            for (size_t i = 0; i < cells.size(); ++i) {
                EXPECT_EQ(grid.height_at(cells[i].x, cells[i].y), 0);
                if (i > 0) {
                    EXPECT_LE(std::abs(cells[i].x - cells[i - 1].x), 1);
                    EXPECT_LE(std::abs(cells[i].y - cells[i - 1].y), 1);
                }
            }
        }
    }
}

struct GridScript : AiScriptTest {
    GridScript() {
        register_navigation_grid_script_api(environment, allocator);
        EXPECT_EQ(run("g = NavigationGrid(0.5)\n"
                      "for x = 0, 4 do for y = 0, 4 do g:set_height_at(x, y, 0) end end"),
                  "");
    }
};

TEST_F(GridScript, GridsAnswerThroughTheTable) {
    EXPECT_EQ(eval("g:get_height_at(0, 0) .. ' ' .. g:get_height_at(-1, 0)"), "0 inf");
    EXPECT_EQ(eval("g:can_stand_here(Vector3(1.5, 1.5, 0), 0.4)"), "true");
    EXPECT_EQ(eval("select('#', g:find_closest_cell(Vector3(9, 9, 0), 1, -1, 1))"), "2");
    EXPECT_EQ(eval("select(1, g:find_closest_cell(Vector3(9, 9, 0), 1, -1, 1))"), "nil");
    EXPECT_EQ(eval("table.concat({g:find_closest_cell(Vector3(1.5, 1.5, 0), 1, -1, 1)}, ',')"),
              "1,1");
    ASSERT_EQ(run("g:set_height_at(2, 2, 1)"), "");
    EXPECT_EQ(eval("select('#', g:trace_ray(Vector3(0.5, 0.5, 0), Vector3(1.5, 0.5, 0)))"), "1");
    EXPECT_EQ(eval("select('#', g:trace_ray(Vector3(0.5, 2.5, 0), Vector3(3.5, 2.5, 0)))"), "2");
    EXPECT_EQ(eval("Vector3.x(select(2, g:trace_ray(Vector3(0.5, 2.5, 0), "
                   "Vector3(3.5, 2.5, 0))))"),
              "-1");
    EXPECT_EQ(eval("select('#', g:sweep_circle(Vector3(0.5, 0.5, 0), Vector3(1.5, 0.5, 0), 0.3))"),
              "1");

    ASSERT_EQ(run("w, r = g:find_waypoints(Vector3(1.2, 1.7, 0), Vector3(1.9, 1.1, 5))"), "");
    EXPECT_EQ(
        eval("r .. ' ' .. #w .. ' ' .. Vector3.x(w[1]) .. Vector3.y(w[1]) .. Vector3.z(w[1])"),
        "FULL 1 1.51.50");
    EXPECT_EQ(eval("select(2, g:find_waypoints(Vector3(-5, 0, 0), Vector3(1, 1, 0)))"),
              "OUT_OF_BOUNDS");
    EXPECT_EQ(eval("#g:find_waypoints(Vector3(-5, 0, 0), Vector3(1, 1, 0))"), "0");
    ASSERT_EQ(run("w, r = g:find_waypoints(Vector3(0, 0, 0), Vector3(4, 0, 0))"), "");
    EXPECT_EQ(eval("r .. ' ' .. #w .. ' ' .. Vector3.x(w[#w]) .. ' ' .. Vector3.y(w[#w])"),
              "FULL 5 4.5 0.5");
    EXPECT_EQ(eval("select(2, g:find_flight_waypoints(Vector3(0, 0, 0), Vector3(1, 1, 0)))"),
              "FAIL");
    // Targets half the range away on both axes.
    for (const char* search : {"find_waypoints", "find_flight_waypoints"}) {
        SCOPED_TRACE(search);
        ASSERT_EQ(run(std::string("w, r = g:") + search +
                      "(Vector3(0.5, 0.5, 0), Vector3(-2^31, -2^31, 0))"),
                  "");
        EXPECT_EQ(eval("r .. ' ' .. Vector3.x(w[1]) .. ' ' .. Vector3.y(w[1])"), "FAIL 0.5 0.5");
    }
}

TEST_F(GridScript, OptionsComeInPairsAndUnknownNamesAreSkippedAlone) {
    LogCapture log;
    // "speed" is unknown: skipped alone, its value "max_search_nodes" is the next name.
    ASSERT_EQ(run("w, r = g:find_waypoints(Vector3(0, 0, 0), Vector3(4, 4, 0), 'speed', "
                  "'max_search_nodes', 0)"),
              "");
    EXPECT_EQ(eval("r .. ' ' .. #w"), "PARTIAL 1");
    EXPECT_TRUE(log.contains("NavigationGrid: Unknown option: speed"));
    // Names of other types are compared as text.
    ASSERT_EQ(run("w, r = g:find_waypoints(Vector3(0, 0, 0), Vector3(4, 4, 0), 7, {}, "
                  "'closest_on_partial', true, 'max_search_nodes', 3)"),
              "");
    EXPECT_TRUE(log.contains("NavigationGrid: Unknown option: 7"));
    EXPECT_TRUE(log.contains("NavigationGrid: Unknown option: table"));
    EXPECT_EQ(eval("r"), "PARTIAL");
    expect_refused({
        {"g:find_waypoints(Vector3(0, 0, 0), Vector3(1, 1, 0), 'max_search_nodes', -1)",
         "NavigationGrid.find_waypoints: argument 5 must be a node count of 0 or more"},
        {"g:get_height_at(1e12, 0)", "NavigationGrid.get_height_at: argument 2 must be a cell"},
        {"g:set_height_at(0, 'a', 1)", "NavigationGrid.set_height_at: argument 3"},
        {"NavigationGrid.can_stand_here({}, Vector3(0, 0, 0), 1)",
         "NavigationGrid.can_stand_here: argument 1 must be a navigation grid"},
        {"g:trace_ray(Vector3(0, 0, 0), 5)", "NavigationGrid.trace_ray"},
        {"g:trace_ray(Vector3(0/0, 0, 0), Vector3(1, 1, 0))",
         "NavigationGrid.trace_ray: argument 2 must be a position with finite coordinates"},
        {"g:sweep_circle(Vector3(0, 0, 0), Vector3(1, math.huge, 0), 1)",
         "NavigationGrid.sweep_circle: argument 3 must be a position with finite coordinates"},
        {"g:find_closest_cell(Vector3(0, 0, -math.huge), 1, -1, 1)",
         "NavigationGrid.find_closest_cell: argument 2 must be a position with finite"},
        {"g:can_stand_here(Vector3(0/0, 0, 0), 1)",
         "NavigationGrid.can_stand_here: argument 2 must be a position with finite"},
        {"g:find_waypoints(Vector3(0, 0, 0), Vector3(0/0, 0, 0))",
         "NavigationGrid.find_waypoints: argument 3 must be a position with finite"},
    });
    // Radii up to the largest answer over the written cells alone.
    EXPECT_EQ(eval("table.concat({g:find_closest_cell(Vector3(1.5, 1.5, 0), 65536, 0.5, 1)}, "
                   "',')"),
              "");
    EXPECT_EQ(eval("g:can_stand_here(Vector3(1.5, 1.5, 0), 2^24)"), "false");
}

// Every function that takes a radius refuses one that is not a number from 0 to 2^24, naming
// itself and the argument; the ends of the range are taken.
TEST_F(GridScript, RadiiOutsideTheUsableRangeAreRefused) {
    const struct {
        const char* call; // with R for the radius
        const char* refusal;
    } functions[] = {
        {"g:can_stand_here(Vector3(1.5, 1.5, 0), R)", "NavigationGrid.can_stand_here: argument 3"},
        {"g:find_closest_cell(Vector3(1.5, 1.5, 0), R, -1, 1)",
         "NavigationGrid.find_closest_cell: argument 3"},
        {"g:sweep_circle(Vector3(0.5, 0.5, 0), Vector3(9.5, 0.5, 0), R)",
         "NavigationGrid.sweep_circle: argument 4"},
    };
    auto with_radius = [](std::string call, const std::string& radius) {
        return call.replace(call.find('R'), 1, radius);
    };
    for (const auto& function : functions) {
        std::vector<std::pair<std::string, std::string>> refused;
        for (const char* radius : {"0/0", "math.huge", "-math.huge", "-1", "-1e-300", "2^24 + 0.5",
                                   "1e9", "2^31", "1e300", "'1'", "nil", "{}"}) {
            refused.emplace_back(with_radius(function.call, radius),
                                 std::string(function.refusal) +
                                     " must be a radius from 0 to 16777216.");
        }
        expect_refused(refused);
        for (const char* radius : {"0", "0.5", "2^24"}) {
            SCOPED_TRACE(with_radius(function.call, radius));
            EXPECT_EQ(run(with_radius(function.call, radius)), "");
        }
    }
}

} // namespace
} // namespace korvalin::test
