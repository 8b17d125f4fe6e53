/*
 * Answers point queries on a placed navigation mesh by carrying the point into the block's local
 * frame, working there and carrying the result back. The two find queries share best_polygon,
 * which walks the box tree and scores the leaves that pass; they differ only in their box test.
 * The other point queries start from a known polygon and use the same edge and plane geometry.
 * make_navigation_mesh checks a block before the constructor reads its counts, and has_polygon
 * guards the polygon indices that callers pass in.
 */
#include "ai/navigation_mesh.h"

#include "foundation/log.h"
#include "foundation/math/math_values.h"
#include "foundation/memory/allocator.h"

#include <algorithm>
#include <cmath>

namespace korvalin {

using math::add;
using math::cross;
using math::dot;
using math::length;
using math::scale;
using math::subtract;

namespace {

constexpr f32 largest_float = 3.4028235e38f;
// Widens the strict box test of find_polygon, so that a point exactly on a box's border still
// passes.
constexpr f32 box_margin = 0.001f;
constexpr f32 neighbour_allowance = 0.1f;
// Below this squared normal length the first three vertices span no plane worth dividing by.
constexpr f32 degenerate_normal = 1e-12f;

struct Polygon {
    const NavigationMeshData& data;
    const NavPolygon& record;

    const Vector3& vertex(u32 slot) const { return data.vertices()[record.vertices[slot]]; }
    u32 next(u32 slot) const { return nav_next_slot(record, slot); }
    u32 slots() const { return nav_slot_count(record); }
    // Not of unit length: it is twice the area of the first triangle long, so users divide by
    // dot(n, n) or normalise it. It follows the polygon's own winding, which lets outside work for
    // either winding.
    Vector3 normal() const {
        return cross(subtract(vertex(1), vertex(0)), subtract(vertex(2), vertex(0)));
    }
    // Whether p lies outside edge i of a polygon with normal n.
    bool outside(const Vector3& p, u32 i, const Vector3& n) const {
        Vector3 e = subtract(vertex(next(i)), vertex(i));
        return dot(cross(subtract(p, vertex(i)), e), n) > 0;
    }
};

bool degenerate(const Vector3& n) {
    // Negated so that a normal containing NaN counts as degenerate too.
    return !(dot(n, n) >= degenerate_normal);
}

struct Distances {
    f32 plane;
    f32 edge;
};

// How far p lies from the polygon's plane, and how far its projection lies outside the farthest
// edge it is outside of (0 inside or on the border). A degenerate polygon is infinitely far.
Distances polygon_distance(const Polygon& polygon, const Vector3& p) {
    Vector3 n = polygon.normal();
    if (degenerate(n))
        return {HUGE_VALF, HUGE_VALF};
    // Dividing by dot(n, n) makes up for the length of n. With n = (0, 0, 2), a vertex at height 0
    // and p at height 3, the factor is -6 / 4 = -1.5, which moves p by -3 onto the plane.
    Vector3 projected = add(p, scale(n, dot(subtract(polygon.vertex(0), p), n) / dot(n, n)));
    Distances out{length(subtract(p, projected)), 0};
    for (u32 i = 0, used = polygon.slots(); i < used; ++i) {
        if (!polygon.outside(projected, i, n))
            continue;
        Vector3 v = polygon.vertex(i);
        Vector3 e = subtract(polygon.vertex(polygon.next(i)), v);
        // The clamp measures to the edge itself and not to its endless line. An edge of zero
        // length has a zero cross product in outside, so it is skipped before this division.
        f32 t = std::clamp(dot(subtract(projected, v), e) / dot(e, e), 0.0f, 1.0f);
        out.edge = std::max(out.edge, length(subtract(add(v, scale(e, t)), projected)));
    }
    return out;
}

f32 score(const Polygon& polygon, const Vector3& p) {
    Distances d = polygon_distance(polygon, p);
    return d.edge + d.plane;
}

// Projects p onto the line of every edge it lies outside, in edge order (later edges see the
// moved point); true when it moved.
bool clamp_to_polygon(const Polygon& polygon, Vector3& p) {
    Vector3 n = polygon.normal();
    bool moved = false;
    for (u32 i = 0, used = polygon.slots(); i < used; ++i) {
        if (!polygon.outside(p, i, n))
            continue;
        Vector3 v = polygon.vertex(i);
        Vector3 e = subtract(polygon.vertex(polygon.next(i)), v);
        // Unlike in polygon_distance, the position along the line is not clamped. The point lands
        // on the edge's line in all three axes, so it also loses its height above the plane, which
        // a point inside keeps.
        p = add(v, scale(e, dot(subtract(p, v), e) / dot(e, e)));
        moved = true;
    }
    return moved;
}

// Visits the leaves whose boxes pass, skipping every subtree whose root's box fails, without a
// stack.
template <class Passes, class Visit>
void walk_tree(const NavigationMeshData& data, Passes passes, Visit visit) {
    const NavTreeNode* nodes = data.nodes();
    u32 i = 0;
    while (i < data.node_count) {
        const NavTreeNode& node = nodes[i++];
        // Nodes lie parent first, so going on to the next entry enters a passing node's subtree. A
        // leaf's value is its polygon; an inner node's negative value is the negated index of the
        // node after its subtree: if the box of a node with value -5 fails, the walk goes on at
        // node 5. A failing leaf needs no jump.
        if (passes(node)) {
            if (node.value >= 0)
                visit(node.value);
        } else if (node.value < 0) {
            if (node.value == nav_tree_to_end)
                return;
            i = u32(-node.value);
        }
    }
}

// The polygon of the lowest score among the leaves whose boxes pass (the first on a tie); passes
// also sees the best score so far.
template <class Passes>
i32 best_polygon(const NavigationMeshData& data, const Vector3& p, Passes passes) {
    f32 best = largest_float;
    i32 result = -1;
    walk_tree(
        data, [&](const NavTreeNode& node) { return passes(node, best); },
        [&](i32 polygon) {
            f32 s = score({data, data.polygons()[polygon]}, p);
            // The infinite score of a degenerate polygon is never below best, so such a polygon
            // cannot be chosen.
            if (s < best) {
                best = s;
                result = polygon;
            }
        });
    return result;
}

} // namespace

NavigationMesh::NavigationMesh(Allocator& allocator, const Matrix4x4& pose_, const u8* data_)
    : pose(pose_), inverse_pose(Matrix4x4::inverse(pose_)), obstruction(allocator), data(data_),
      search_records(allocator) {
    u32 polygons = polygon_count();
    // One obstruction bit per polygon, rounded up to whole words: 33 polygons take 2. If either
    // array fails, the empty block brings the polygon count to 0, so has_polygon refuses every
    // index and the cleared arrays are not read.
    if (!obstruction.resize((polygons + 31) / 32) || !search_records.resize(polygons)) {
        obstruction.clear();
        search_records.clear();
        data = empty_navigation_mesh_data();
    }
}

NavigationMesh::~NavigationMesh() {
    retire_script_handle(script_handle);
    tag = 0;
}

Vector3 NavigationMesh::vertex(u32 i) const {
    if (i >= vertex_count())
        return {0, 0, 0};
    return math::transform_point(pose, block().vertices()[i]);
}

bool NavigationMesh::is_obstructed(i32 polygon) const {
    return has_polygon(polygon) && (obstruction[u32(polygon) / 32] >> (u32(polygon) % 32) & 1);
}

void NavigationMesh::set_obstructed(i32 polygon, bool obstructed) {
    if (!has_polygon(polygon))
        return;
    u32 bit = 1u << (u32(polygon) % 32);
    u32& word = obstruction[u32(polygon) / 32];
    word = obstructed ? word | bit : word & ~bit;
}

i32 NavigationMesh::find_polygon(const Vector3& point) const {
    Vector3 p = math::transform_point(inverse_pose, point);
    // The boxes are tested in x and y only; height counts through the plane distance in the score,
    // which picks between floors lying above one another.
    return best_polygon(block(), p, [&](const NavTreeNode& node, f32) {
        return node.min_x < p.x + box_margin && p.x - box_margin < node.max_x &&
               node.min_y < p.y + box_margin && p.y - box_margin < node.max_y;
    });
}

i32 NavigationMesh::find_nearest_polygon(const Vector3& point) const {
    Vector3 p = math::transform_point(inverse_pose, point);
    return best_polygon(block(), p, [&](const NavTreeNode& node, f32 best) {
        f32 dx = p.x < node.min_x ? node.min_x - p.x : p.x > node.max_x ? p.x - node.max_x : 0;
        f32 dy = p.y < node.min_y ? node.min_y - p.y : p.y > node.max_y ? p.y - node.max_y : 0;
        // The horizontal distance to a box is a lower bound for the score of the polygons inside
        // it, so a subtree that cannot beat the best is skipped. With a best of 2, a box 3 away in
        // x and 4 in y is 5 away and fails.
        return std::sqrt(dx * dx + dy * dy) < best;
    });
}

bool NavigationMesh::constrain_to_polygon(Vector3& point, i32 polygon) const {
    if (!has_polygon(polygon))
        return false;
    Vector3 p = math::transform_point(inverse_pose, point);
    // An unmoved point is left untouched, free of the rounding of a trip through both matrices.
    if (!clamp_to_polygon({block(), block().polygons()[polygon]}, p))
        return false;
    point = math::transform_point(pose, p);
    return true;
}

Vector3 NavigationMesh::project_to_polygon(const Vector3& point, i32 polygon) const {
    if (!has_polygon(polygon))
        return point;
    Polygon shape{block(), block().polygons()[polygon]};
    Vector3 n = shape.normal();
    if (degenerate(n))
        return point;
    Vector3 p = math::transform_point(inverse_pose, point);
    p = add(p, scale(n, (dot(n, shape.vertex(0)) - dot(n, p)) / dot(n, n)));
    return math::transform_point(pose, p);
}

bool NavigationMesh::update_polygon(Vector3& point, i32& polygon, Vector3& normal) const {
    normal = {0, 0, 0};
    if (!has_polygon(polygon))
        return false;
    const NavPolygon* polygons = block().polygons();
    Vector3 p = math::transform_point(inverse_pose, point);
    i32 h = polygon;
    bool moved = false;
    f32 outside = polygon_distance({block(), polygons[h]}, p).edge;
    if (outside > 0) {
        // The allowance lets a slightly farther neighbour win over staying. At 0.3 outside the
        // limit is 0.4: a lone neighbour at 0.35 is taken, one at 0.4 is not, and among several
        // the nearest wins.
        f32 limit = outside + neighbour_allowance;
        i32 best = h;
        for (u16 neighbour : polygons[h].neighbours) {
            if (neighbour == nav_none || is_obstructed(neighbour))
                continue;
            f32 d = polygon_distance({block(), polygons[neighbour]}, p).edge;
            if (d < limit) {
                best = neighbour;
                limit = d;
            }
        }
        h = best;
        // At most one neighbour is crossed per call; a point beyond that one is pulled back to it.
        // If the neighbour already contains the point, the result is false although polygon
        // changes.
        moved = clamp_to_polygon({block(), polygons[h]}, p);
    }
    Polygon shape{block(), polygons[h]};
    Vector3 n = math::normalize_or_zero(shape.normal());
    p = add(p, scale(n, dot(n, subtract(shape.vertex(0), p))));
    point = math::transform_point(pose, p);
    normal = math::transform_vector(pose, n);
    polygon = h;
    return moved;
}

Vector3 NavigationMesh::polygon_center(i32 polygon) const {
    if (!has_polygon(polygon))
        return {0, 0, 0};
    Polygon shape{block(), block().polygons()[polygon]};
    Vector3 sum{0, 0, 0};
    u32 used = shape.slots();
    for (u32 i = 0; i < used; ++i)
        sum = add(sum, shape.vertex(i));
    return scale(sum, 1.0f / f32(used));
}

Vector3 NavigationMesh::portal_midpoint(i32 c, i32 n) const {
    if (!has_polygon(c))
        return {0, 0, 0};
    return navmesh_portal_midpoint(block(), u32(c), n);
}

NavigationMesh* make_navigation_mesh(Allocator& allocator, const Matrix4x4& pose, const u8* data,
                                     u64 size, const char* owner) {
    if (const char* problem = navigation_mesh_data_problem(data, size)) {
        log_info("navigation", "The navigation data of %s %s: its mesh is empty.", owner, problem);
        data = empty_navigation_mesh_data();
    }
    return make_object<NavigationMesh>(allocator, allocator, pose, data);
}

} // namespace korvalin
