// The A* of NavigationGrid: nodes in 8 x 8 blocks made where the search goes, an open list that
// may hold a cell more than once (a closed cell popped again is skipped), and a budget of popped
// entries. Everything lives in a temporary allocator over the grid's own pool, released when the
// search returns.
#include "ai/game/navigation_grid.h"
#include "ai/min_heap.h"
#include "foundation/memory/scoped_temp_allocator.h"

#include <cmath>
#include <limits>

namespace korvalin {

namespace {

constexpr f32 infinity = std::numeric_limits<f32>::infinity();
constexpr f32 diagonal = 1.41421356f;
constexpr GridCell no_cell{std::numeric_limits<i32>::min(), std::numeric_limits<i32>::min()};

struct GridNode {
    u8 closed;
    f32 g;
    f32 f;
    GridCell parent;
};

struct GridNodeBlock {
    GridNode nodes[64];
};

struct OpenEntry {
    GridCell cell;
    f32 f;
};

inline i32 wrap_add(i32 a, i32 b) {
    return i32(u32(a) + u32(b));
}

// The squared distance over 32-bit differences (the grid wraps), exact in 64 bits: each square
// is at most 2^62, their sum at most 2^63, which only an unsigned sum holds.
f32 heuristic_of(GridHeuristic heuristic, GridCell p, GridCell target) {
    i64 dx = i32(u32(p.x) - u32(target.x));
    i64 dy = i32(u32(p.y) - u32(target.y));
    f32 s = f32(u64(dx * dx) + u64(dy * dy));
    if (heuristic == GridHeuristic::flight)
        return -std::sqrt(s);
    // The weight makes the search greedier than plain A*: shorter searches, paths not always
    // the shortest.
    return f32(f64(std::sqrt(s)) * 1.1);
}

class NodeMap {
public:
    explicit NodeMap(Allocator& allocator) : allocator_(allocator), blocks_(allocator) {}

    // The cell's node, its block made with open, unreached nodes when missing; null without
    // memory.
    GridNode* node(GridCell cell) {
        GridBlockKey key = NavigationGrid::block_key(cell.x, cell.y);
        GridNodeBlock** found = blocks_.get(key);
        GridNodeBlock* block = found ? *found : nullptr;
        if (!block) {
            block = static_cast<GridNodeBlock*>(
                allocator_.allocate(sizeof(GridNodeBlock), alignof(GridNodeBlock)).pointer);
            if (!block || !blocks_.set(key, block))
                return nullptr;
            for (GridNode& n : block->nodes)
                n = {0, infinity, infinity, no_cell};
        }
        return &block->nodes[(cell.x & 7) * 8 + (cell.y & 7)];
    }

    u32 node_count() const { return blocks_.size() * 64; }

private:
    Allocator& allocator_;
    HashMap<GridBlockKey, GridNodeBlock*, CellHash> blocks_;
};

} // namespace

GridSearchResult NavigationGrid::find_path(GridCell start, GridCell goal,
                                           const GridSearchOptions& options,
                                           PodArray<GridCell>& out) {
    return search(start, goal, GridHeuristic::ground, goal, options, out);
}

GridSearchResult NavigationGrid::find_flight_path(GridCell start, GridCell threat,
                                                  const GridSearchOptions& options,
                                                  PodArray<GridCell>& out) {
    // No cell is the goal, so the search ends on its budget or when nothing is left open.
    return search(start, no_cell, GridHeuristic::flight, threat, options, out);
}

GridSearchResult NavigationGrid::search(GridCell start, GridCell goal, GridHeuristic heuristic,
                                        GridCell target, const GridSearchOptions& options,
                                        PodArray<GridCell>& out) {
    out.resize(0);
    if (!(height_at(start.x, start.y) < blocked_height))
        return OUT_OF_BOUNDS;

    TempPoolAllocator temp(&search_memory);
    NodeMap nodes(temp);
    MinHeap<OpenEntry> open(temp, 256);
    GridNode* first = nodes.node(start);
    if (!first)
        return FAIL;
    first->g = 0;
    first->f = heuristic_of(heuristic, start, target);
    if (!open.push({start, first->f}))
        return FAIL;

    GridCell best = start;
    f32 best_value = infinity;
    i64 budget = options.max_search_nodes;
    GridSearchResult result = FAIL;
    GridCell end = start;
    for (;;) {
        if (open.empty()) {
            result = FAIL;
            end = best;
            break;
        }
        if (budget < 1) {
            result = PARTIAL;
            end = best;
            if (!options.closest_on_partial) {
                end = start;
                f32 lowest = infinity;
                for (u32 i = 0; i < open.size(); ++i) {
                    f32 h = heuristic_of(heuristic, open.at(i).cell, target);
                    if (h < lowest) {
                        lowest = h;
                        end = open.at(i).cell;
                    }
                }
            }
            break;
        }
        --budget;
        const GridCell cell = open.pop().cell;
        GridNode* current = nodes.node(cell);
        if (!current)
            return out.resize(0), FAIL;
        if (current->closed)
            continue;
        if (cell == goal) {
            result = FULL;
            end = goal;
            break;
        }
        current->closed = 1;
        const f32 hc = height_at(cell.x, cell.y);
        const f32 g = current->g;
        auto passable = [&](GridCell n) {
            return std::fabs(hc - height_at(n.x, n.y)) < step_height;
        };

        const GridCell up{cell.x, wrap_add(cell.y, 1)}, down{cell.x, wrap_add(cell.y, -1)};
        const GridCell right{wrap_add(cell.x, 1), cell.y}, left{wrap_add(cell.x, -1), cell.y};
        const bool open_up = passable(up), open_down = passable(down);
        const bool open_right = passable(right), open_left = passable(left);
        struct Candidate {
            GridCell cell;
            bool passable;
            f32 step;
        };
        // Diagonals only past two open orthogonal cells: no corner is cut.
        const Candidate candidates[8] = {
            {up, open_up, 1},
            {down, open_down, 1},
            {right, open_right, 1},
            {left, open_left, 1},
            {{right.x, up.y}, open_right && open_up, diagonal},
            {{right.x, down.y}, open_right && open_down, diagonal},
            {{left.x, up.y}, open_left && open_up, diagonal},
            {{left.x, down.y}, open_left && open_down, diagonal},
        };
        for (const Candidate& candidate : candidates) {
            if (!candidate.passable)
                continue;
            // Diagonals pass the same height test as the orthogonal cells on their way.
            if (candidate.step != 1 && !passable(candidate.cell))
                continue;
            GridNode* neighbour = nodes.node(candidate.cell);
            if (!neighbour)
                return out.resize(0), FAIL;
            if (neighbour->closed)
                continue;
            f32 h = heuristic_of(heuristic, candidate.cell, target);
            if (h < best_value) {
                best = candidate.cell;
                best_value = h;
            }
            f32 g_next = g + candidate.step;
            f32 f_next = g_next + h;
            if (f_next < neighbour->f) {
                neighbour->g = g_next;
                neighbour->f = f_next;
                neighbour->parent = cell;
                if (!open.push({candidate.cell, f_next}))
                    return out.resize(0), FAIL;
            }
        }
    }

    // Parents lead back to the start; every step goes to a cell closed earlier, so the walk ends,
    // and it is bounded by the nodes made in any case.
    const u32 limit = nodes.node_count();
    GridCell at = end;
    for (u32 i = 0;; ++i) {
        u32 before = out.size();
        out.push_back(at);
        if (out.size() == before)
            return out.resize(0), FAIL;
        if (at == start || i >= limit)
            break;
        GridNode* node = nodes.node(at);
        if (!node || node->parent == no_cell)
            break;
        at = node->parent;
    }
    for (u32 i = 0, j = out.size() - 1; i < j; ++i, --j) {
        GridCell swap = out[i];
        out[i] = out[j];
        out[j] = swap;
    }
    return result;
}

} // namespace korvalin
