/*
 * Finds corridors of neighbouring polygons with A*, and turns a finished corridor into the edges
 * it crosses. Costs run between single entry points, one per polygon, kept in records that are
 * reused from search to search. NavigationMesh::search raises the stamp before it starts, so
 * records of the search before read as unvisited; search_polygons goes through it with polygon
 * centres as end points.
 */
#include "ai/navigation_search.h"

#include "ai/min_heap.h"
#include "ai/navigation_mesh.h"
#include "foundation/math/math_values.h"
#include "foundation/memory/scoped_temp_allocator.h"

#include <utility>

namespace korvalin {

namespace {

constexpr f32 largest_float = 3.4028235e38f;

f32 distance(const Vector3& a, const Vector3& b) {
    return math::length(math::subtract(a, b));
}

// f is the cost so far plus the straight distance to the goal. A polygon can be queued several
// times, once for each cheaper way found to it.
struct OpenEntry {
    f32 f;
    i32 polygon;
};

// Polygon 70 is bit 6 of word 2: 70 / 32 = 2 and 70 % 32 = 6.
bool obstructed(const u32* bits, u32 polygon) {
    return bits[polygon / 32] >> (polygon % 32) & 1;
}

} // namespace

Vector3 navmesh_portal_midpoint(const NavigationMeshData& data, u32 c, i32 n) {
    const NavPolygon& polygon = data.polygons()[c];
    for (u32 i = 0; i < nav_max_slots; ++i) {
        if (polygon.neighbours[i] == n) {
            const Vector3& a = data.vertices()[polygon.vertices[i]];
            const Vector3& b = data.vertices()[polygon.vertices[nav_next_slot(polygon, i)]];
            return math::scale(math::add(a, b), 0.5f);
        }
    }
    return {0, 0, 0};
}

bool navmesh_astar(const NavigationMeshData& data, SearchRecord* records, u32 stamp,
                   const u32* obstruction, i32 start, const Vector3& start_point, i32 goal,
                   const Vector3& goal_point, const SearchParameters& parameters,
                   Array<i32>& corridor) {
    // With nothing expanded there is no polygon for the corridor to end at.
    if (start < 0 || u32(start) >= data.polygon_count || parameters.iteration_limit == 0 ||
        !(parameters.cost_limit >= 0))
        return false;
    ScopedTempAllocator temp(thread_temp_pool());
    MinHeap<OpenEntry> open(temp, 4);
    records[start] = {stamp, -1, 0, 0, start_point};
    open.push({distance(start_point, goal_point), start});

    bool reached = false;
    i32 best = -1;
    f32 best_distance = largest_float;
    u32 iterations = 0;
    while (iterations < parameters.iteration_limit && !open.empty()) {
        i32 c = open.pop().polygon;
        // Tested before the iteration is counted, so the goal itself costs none. The limit still
        // has to let the loop come round again: a goal next to the start needs a limit of 2.
        if (c == goal) {
            reached = true;
            break;
        }
        SearchRecord& current = records[c];
        // Queued entries are not updated when a cheaper way turns up. The cheapest is popped first
        // and closes the polygon; the others are dropped here without using an iteration.
        if (current.closed)
            continue;
        current.closed = 1;
        ++iterations;
        // Such a polygon has used an iteration, but it can neither become the best end nor lead
        // further.
        if (!(current.cost <= parameters.cost_limit))
            continue;
        f32 h = distance(current.entry, goal_point);
        if (h < best_distance) {
            best_distance = h;
            best = c;
        }
        for (u16 n : data.polygons()[c].neighbours) {
            if (n == nav_none || obstructed(obstruction, n))
                continue;
            SearchRecord& next = records[n];
            // The first touch in this search resets the record. The entry point is fixed here by
            // the polygon that touches it first and stays put even if a cheaper way later comes in
            // across another edge.
            if (next.stamp != stamp) {
                next = {stamp, -1, largest_float, 0,
                        i32(n) == goal ? goal_point : navmesh_portal_midpoint(data, u32(c), n)};
            }
            if (next.closed)
                continue;
            f32 g = current.cost + distance(current.entry, next.entry);
            if (g < next.cost) {
                next.cost = g;
                next.parent = c;
                open.push({g + distance(next.entry, goal_point), n});
            }
        }
    }

    i32 end = reached ? goal : best;
    if (end < 0)
        return false;
    // Parents always lead to polygons closed earlier, so the chain ends at the start; the bound
    // only guards the loop.
    u32 first = corridor.size();
    for (u32 steps = 0; end >= 0 && steps <= data.polygon_count; ++steps) {
        corridor.push_back(end);
        end = end == start ? -1 : records[end].parent;
    }
    // Reverses only the part appended here, so entries the caller already had keep their place: 9,
    // 4, 2 becomes 2, 4, 9.
    for (u32 a = first, b = corridor.size(); a + 1 < b; ++a, --b)
        std::swap(corridor[a], corridor[b - 1]);
    return reached;
}

bool NavigationMesh::search(i32 start, const Vector3& start_point, i32 goal,
                            const Vector3& goal_point, const SearchParameters& parameters,
                            Array<i32>& corridor) {
    ++search_stamp;
    return navmesh_astar(block(), search_records.data(), search_stamp, obstruction.data(), start,
                         start_point, goal, goal_point, parameters, corridor);
}

bool NavigationMesh::search_polygons(i32 start, i32 goal, const SearchParameters& parameters,
                                     Array<i32>& corridor) {
    return search(start, polygon_center(start), goal, polygon_center(goal), parameters, corridor);
}

// Returns the number of crossed edges, or -1 when a polygon is not in the mesh or two in a row are
// no neighbours. Corridor 2, 5, 8 gives 2 edges. On -1 the arrays are already sized but only
// partly filled, so their contents must not be used.
i32 NavigationMesh::funnel(const i32* corridor, u32 n, Array<u32>& first,
                           Array<u32>& second) const {
    if (n == 0)
        return 0;
    first.resize(n - 1);
    second.resize(n - 1);
    for (u32 k = 1; k < n; ++k) {
        if (!has_polygon(corridor[k - 1]) || !has_polygon(corridor[k]))
            return -1;
        const NavPolygon& a = block().polygons()[corridor[k - 1]];
        u32 j = 0;
        while (j < nav_max_slots && a.neighbours[j] != corridor[k])
            ++j;
        if (j == nav_max_slots)
            return -1;
        second[k - 1] = a.vertices[j];
        first[k - 1] = a.vertices[nav_next_slot(a, j)];
    }
    return i32(n - 1);
}

} // namespace korvalin
