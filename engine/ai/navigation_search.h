// The A* search over a navigation mesh's polygons: its per-polygon records, its parameters and
// navmesh_astar itself, which NavigationMesh::search runs on the mesh's own records.
//
// A record counts for the current search only when its stamp equals the search's, so searches
// never clear the records. The open list lives in the calling thread's scoped temporary memory.
// Threads: one search at a time per set of records (the caller's thread's temporary memory).
// Failure: none reported; a search that cannot start (no such start polygon, an iteration limit
// of 0, a cost limit below 0 or NaN) appends nothing and reports false.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/vector3.h"

namespace korvalin {

struct NavigationMeshData;

struct SearchRecord {
    u32 stamp;
    i32 parent; // -1 for the start
    f32 cost;   // from the start, over the entry points
    u8 closed;
    Vector3 entry; // the point that stands for the polygon in cost measurements (local frame)
};

struct SearchParameters {
    f32 spare_factor = 1.1f;        // kept for callers; the search does not read it
    u32 iteration_limit = 100;      // polygons the search may close
    f32 cost_limit = 3.4028235e38f; // polygons that cost more are closed without being expanded
};

// The middle of the edge of polygon c (below P) across which n lies; zero when n lies across none.
Vector3 navmesh_portal_midpoint(const NavigationMeshData& data, u32 c, i32 n);

// Searches from start (at start_point) towards goal (at goal_point; a goal that is no polygon,
// such as -1, is never reached) and appends the corridor, start first, to corridor: to the goal
// when reached, else to the expanded polygon whose entry point lies nearest the goal point (the
// first closed on a tie). Obstructed polygons are never entered; the start is expanded anyway.
// records holds one record per polygon and obstruction one bit per polygon.
bool navmesh_astar(const NavigationMeshData& data, SearchRecord* records, u32 stamp,
                   const u32* obstruction, i32 start, const Vector3& start_point, i32 goal,
                   const Vector3& goal_point, const SearchParameters& parameters,
                   Array<i32>& corridor);

} // namespace korvalin
