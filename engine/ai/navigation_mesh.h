// NavigationMesh: a walkable surface of convex polygons placed in the world by a pose, over a
// read-only NavigationMeshData block that it does not own (a level resource's, a level's, or a
// merge the World owns). It answers point queries, carries a per-polygon obstruction flag and
// holds the scratch records of its path search (navigation_search.h).
//
// Points given and returned are world points; the pose carries them into the block's local frame
// and back. polygon_center and portal_midpoint answer in the local frame.
//
// Ownership: the obstruction words and search records come from the allocator given at
// construction; the block must outlive the mesh. Threads: main thread only; a search writes the
// shared records, so two never overlap on one mesh. Failure: none is reported. Polygon indices
// outside the mesh give neutral answers (-1, false, the point unchanged, zero vectors), a
// polygon whose first three vertices span no plane never matches a point, and a mesh whose
// arrays cannot be allocated works as an empty one.
#pragma once

#include "ai/navigation_mesh_data.h"
#include "ai/navigation_search.h"
#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "script/script_handle.h"

namespace korvalin {

class Allocator;

class NavigationMesh {
public:
    static constexpr u32 script_tag = 0x4760754E;

    // The block must be one navigation_mesh_data_problem accepts (make_navigation_mesh checks).
    NavigationMesh(Allocator& allocator, const Matrix4x4& pose, const u8* data);
    ~NavigationMesh();
    NavigationMesh(const NavigationMesh&) = delete;
    NavigationMesh& operator=(const NavigationMesh&) = delete;

    u32 polygon_count() const { return block().polygon_count; }
    u32 vertex_count() const { return block().vertex_count; }
    // Vertex i carried by the pose; zero for an index outside the mesh.
    Vector3 vertex(u32 i) const;
    const NavigationMeshData& block() const {
        return *reinterpret_cast<const NavigationMeshData*>(data);
    }

    bool is_obstructed(i32 polygon) const;
    void set_obstructed(i32 polygon, bool obstructed);

    // The polygon the point stands on (edge distance plus plane distance, the first in tree order
    // on a tie), among those whose boxes reach within 0.001 of it; -1 when none.
    i32 find_polygon(const Vector3& point) const;
    // The same score over every polygon; -1 only for an empty mesh.
    i32 find_nearest_polygon(const Vector3& point) const;
    // Pulls the point onto the line of each edge it lies outside, in edge order; true when moved.
    bool constrain_to_polygon(Vector3& point, i32 polygon) const;
    // The point dropped onto the polygon's plane along its normal.
    Vector3 project_to_polygon(const Vector3& point, i32 polygon) const;
    // Keeps a moving point on the mesh: a point that left its polygon moves on to the nearest
    // unobstructed neighbour (unless that one is 0.1 or more farther than the polygon it left)
    // and is pulled back inside; then it drops onto the plane. normal gets the polygon's unit
    // normal turned by the pose. True when the point had to be pulled back.
    bool update_polygon(Vector3& point, i32& polygon, Vector3& normal) const;
    // The mean of the polygon's vertices, in the local frame.
    Vector3 polygon_center(i32 polygon) const;
    // The middle of the edge of c that borders n, in the local frame; zero when none does.
    Vector3 portal_midpoint(i32 c, i32 n) const;

    // A* over polygons from start to goal, appended to corridor (start first); reached tells
    // whether the corridor ends at the goal or at the explored polygon nearest to it.
    bool search(i32 start, const Vector3& start_point, i32 goal, const Vector3& goal_point,
                const SearchParameters& parameters, Array<i32>& corridor);
    // The same between the polygons' centres.
    bool search_polygons(i32 start, i32 goal, const SearchParameters& parameters,
                         Array<i32>& corridor);
    // The shared edges of consecutive corridor polygons, taken from the winding of the polygon
    // being left: first gets each edge's end vertex, second its start vertex. n - 1 portals, 0
    // for an empty corridor, or -1 at the first pair that are no neighbours (the lists then hold
    // the portals before it).
    i32 funnel(const i32* corridor, u32 n, Array<u32>& first, Array<u32>& second) const;

    u32 tag = script_tag;
    u32 script_handle = no_script_handle;
    Matrix4x4 pose;
    Matrix4x4 inverse_pose;
    Array<u32> obstruction; // bit p % 32 of word p / 32 while polygon p is obstructed
    const u8* data;
    Array<SearchRecord> search_records;
    u32 search_stamp = 0;

private:
    bool has_polygon(i32 polygon) const { return polygon >= 0 && u32(polygon) < polygon_count(); }
};

// A mesh over the block when navigation_mesh_data_problem accepts its size bytes, else over the
// empty block, with a log line naming the problem; null when memory runs out. owner names the
// block's owner in that line.
NavigationMesh* make_navigation_mesh(Allocator& allocator, const Matrix4x4& pose, const u8* data,
                                     u64 size, const char* owner);

} // namespace korvalin
