// NavigationGrid: the game's height-field navigation: an unbounded grid of unit cells in the xy
// plane, each with one ground height (+infinity until written). Heights of 1000 or more mark
// cells where nothing stands. The grid answers whether a circle can stand at a point, the nearest
// cell whose height lies in a band, whether a straight line or a swept circle crosses a step
// higher than the step height, and A* searches over the cells: toward a goal, or away from a
// threat (a flight search, which never reaches a goal and ends on its budget or when the
// reachable area is exhausted).
//
// Cells are signed 32-bit coordinates; cell (x, y) covers [x, x + 1) x [y, y + 1). Heights are
// stored in 8 x 8 blocks made on the first write into them, keyed by the coordinates shifted as
// unsigned values, so the grid costs memory only where it was written. Coordinates wrap as 32-bit
// values at the ends of their range: the cell after 2^31 - 1 is -2^31.
//
// Ownership: blocks, the block map and the search memory live in the grid's "NavigationGrid"
// allocator, a proxy over the one given; every search takes its nodes and open list from the
// grid's own temporary pool and releases them before it returns. Threads: one thread at a time.
// Failure: a block that cannot be had makes height_cell give null; a search that runs out of
// memory ends as FAIL. Cells never written have no ground, so the walks visit only cells near
// the written ones, whatever the radius or distance and however far apart the writes lie: a
// circle visits the cells in its reach (each written) and two more per row, the closest-cell
// walk 64 cells per block it meets (at most every block), a ray at most 64 cells per block plus
// 1024, or about 15 per block when the blocks lie far apart. A ray's walk decides each step
// exactly, so where it goes does not depend on how much of it is walked. A position with a
// non-finite coordinate finds nothing and cannot stand; traced or swept towards or from one, the
// way counts as clear. The script table refuses such positions before, and radii outside
// [0, max_radius].
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/hash_map.h"
#include "foundation/math/vector3.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/memory/thread_temp_pool.h"

namespace korvalin {

struct GridCell {
    i32 x, y;
    bool operator==(const GridCell&) const = default;
};

// A block's key: the cell coordinates shifted right by 3 as unsigned values.
struct GridBlockKey {
    i32 x, y;
    bool operator==(const GridBlockKey&) const = default;
};

struct GridHeightBlock {
    f32 heights[64]; // index (x & 7) * 8 + (y & 7)
};

enum GridSearchResult : u32 {
    OUT_OF_BOUNDS = 0,
    FULL = 1,
    PARTIAL = 2,
    FAIL = 3,
};

struct GridSearchOptions {
    u32 max_search_nodes = 1000;
    bool closest_on_partial = false;
};

enum class GridHeuristic : u32 {
    ground, // toward the target: 1.1 times the straight-line distance
    flight, // away from the target: the negated distance
};

class NavigationGrid {
public:
    static constexpr f32 blocked_height = 1000.0f;
    // The largest radius a circle may have: 2^24. Past it floats are whole numbers further apart
    // than a cell, so neither the cells a circle reaches nor where a swept circle stops can be
    // told. Given a radius that is negative, NaN or larger, a circle stands nowhere, has no
    // closest cell, and its sweep stops at its start (not clear, zero normal).
    static constexpr f32 max_radius = 16777216.0f;
    static bool usable_radius(f32 radius);

    NavigationGrid(Allocator& allocator, f32 step_height);
    ~NavigationGrid();
    NavigationGrid(const NavigationGrid&) = delete;
    NavigationGrid& operator=(const NavigationGrid&) = delete;

    // The cell of a world coordinate: floor, or -2^31 outside the i32 range (NaN included).
    static i32 cell_of(f32 coordinate);
    static GridBlockKey block_key(i32 x, i32 y);

    // +infinity where nothing was written; creates nothing.
    f32 height_at(i32 x, i32 y) const;
    // The cell's height to write, its block made when missing; null when it cannot be had.
    f32* height_cell(i32 x, i32 y);

    bool can_stand_here(const Vector3& position, f32 radius) const;
    // False, leaving out alone, when no cell qualifies.
    bool find_closest_cell(const Vector3& position, f32 radius, f32 min_height, f32 max_height,
                           GridCell& out) const;
    // True when the way is clear (hit is then to); else the point where it met a step, and the
    // step's normal.
    bool trace_ray(const Vector3& from, const Vector3& to, Vector3& hit, Vector3& normal) const;
    // True when the circle can go all the way (stop is then to); else where it stops.
    bool sweep_circle(const Vector3& from, const Vector3& to, f32 radius, Vector3& stop,
                      Vector3& normal) const;

    // The cells from start to the search's end cell, both included, replace out's contents
    // (none for OUT_OF_BOUNDS).
    GridSearchResult find_path(GridCell start, GridCell goal, const GridSearchOptions& options,
                               PodArray<GridCell>& out);
    GridSearchResult find_flight_path(GridCell start, GridCell threat,
                                      const GridSearchOptions& options, PodArray<GridCell>& out);
    GridSearchResult search(GridCell start, GridCell goal, GridHeuristic heuristic, GridCell target,
                            const GridSearchOptions& options, PodArray<GridCell>& out);

    u32 block_count() const { return blocks.size(); }
    // The cells the walks have examined since the grid was made: what their bounds count.
    u64 cells_visited() const { return cells_visited_; }

    // The cells of every block made so far lie in [min_x, max_x] x [min_y, max_y]; none while
    // populated is false.
    struct Extent {
        bool populated = false;
        i32 min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    };
    const Extent& extent() const { return extent_; }

    ProxyAllocator allocator;
    f32 default_height;
    HashMap<GridBlockKey, GridHeightBlock*, CellHash> blocks;
    f32 step_height;
    ThreadTempPool search_memory;

private:
    Extent extent_;
    mutable u64 cells_visited_ = 0;
};

} // namespace korvalin
