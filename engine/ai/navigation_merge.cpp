/*
 * Copies several placed navigation blocks into one, stitches their borders together and serialises
 * the result. merge_navigation_mesh_data checks the totals, copies vertices and polygons with
 * shifted indices and gathers the open edges in mesh order. link_open_edges feeds these one by one
 * to an EdgeWelder, which either links an edge to one stored earlier or stores it for later ones,
 * so their order decides which pairs weld. The tree is then built over the renumbered polygons,
 * and header, polygons, vertices and nodes are written back to back.
 */
#include "ai/navigation_merge.h"

#include "ai/navigation_tree.h"
#include "foundation/containers/hash_map.h"
#include "foundation/log.h"
#include "foundation/math/math_values.h"
#include "foundation/memory/allocator.h"
#include "foundation/memory/scoped_temp_allocator.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace korvalin {

namespace {

struct WeldCell {
    i32 x, y;
    bool operator==(const WeldCell&) const = default;
};

// Edges whose first vertex falls into the same cell form a list through previous, newest first;
// heads_ holds the index of the newest.
struct StoredEdge {
    u32 mesh;
    u32 polygon;
    u32 slot;
    Vector3 first;
    Vector3 second;
    i32 previous; // the cell's edge stored before this one; -1 for none
};

// floor(value), or the lowest 32-bit integer for what no i32 holds (huge or not a number).
i32 cell_of(f32 value) {
    f32 f = std::floor(value);
    // Both bounds are exact as floats and a NaN fails the comparisons, so the conversion to i32
    // only sees values it can represent.
    return f >= -2147483648.0f && f < 2147483648.0f ? i32(f) : i32(0x80000000u);
}

f32 squared_distance(const Vector3& a, const Vector3& b) {
    Vector3 d = math::subtract(a, b);
    return math::dot(d, d);
}

// Finds matching edges through a hash grid over x and y, keyed by the first vertex alone; weld
// compares z and the second vertex. A tolerance of 0.25 gives cells 0.5 wide (k_ = 2), while any
// below 0.1 gives cells 0.2 wide (k_ = 5).
class EdgeWelder {
public:
    EdgeWelder(Allocator& scratch, NavPolygon* polygons, const Vector3* vertices, f32 tolerance)
        : polygons_(polygons), vertices_(vertices), d2_(tolerance * tolerance),
          k_(1.0f / (tolerance >= 0.1f ? 2 * tolerance : 0.2f)), heads_(scratch), stored_(scratch) {
    }

    bool add(const OpenEdge& edge) {
        const NavPolygon& polygon = polygons_[edge.polygon];
        Vector3 first = vertices_[polygon.vertices[edge.slot]];
        Vector3 second = vertices_[polygon.vertices[nav_next_slot(polygon, edge.slot)]];
        // Adjoining polygons of the same winding run along their shared edge in opposite
        // directions; ordering the ends by x makes both copies start at the same vertex.
        if (second.x < first.x)
            std::swap(first, second);
        Vector3 f = first, s = second;
        // An edge nearly parallel to y may have been stored from its other end.
        u32 tries = (first.x - second.x) * (first.x - second.x) > d2_ ? 1 : 2;
        for (u32 t = 0; t < tries; ++t) {
            if (weld(edge, f, s))
                return true;
            std::swap(f, s);
        }
        // Only an edge that welded to nothing is stored, in its x order whichever way the tries
        // swapped it.
        return store(edge, first, second);
    }

private:
    // The cell corner nearest to p along one axis: the 2 x 2 block from the cell below it covers
    // every stored first vertex within the tolerance, the cells being twice as wide.
    i32 lower_cell(f32 scaled) const {
        i32 i = cell_of(scaled);
        // A position in the lower half of its cell can reach only the cell below, one in the upper
        // half only the cell above. With k_ = 2, x = 1.1 scales to 2.2, so cells 1 and 2 are
        // searched: they span 0.5 to 1.5, which holds everything within 0.25 of x. The unsigned
        // step wraps at the lowest integer, where a signed one would overflow.
        return scaled - f32(i) < 0.5f ? i32(u32(i) - 1) : i;
    }

    bool weld(const OpenEdge& edge, const Vector3& f, const Vector3& s) {
        i32 i = lower_cell(k_ * f.x), j = lower_cell(k_ * f.y);
        const WeldCell cells[4] = {
            {i, j}, {i, i32(u32(j) + 1)}, {i32(u32(i) + 1), j}, {i32(u32(i) + 1), i32(u32(j) + 1)}};
        for (const WeldCell& cell : cells) {
            const i32* head = heads_.get(cell);
            for (i32 at = head ? *head : -1; at >= 0; at = stored_[u32(at)].previous) {
                const StoredEdge& r = stored_[u32(at)];
                // The negated comparisons also reject a NaN distance. The first match in the list
                // wins, not the nearest, and it stays stored for further copies to find.
                if (r.mesh == edge.mesh || !(squared_distance(f, r.first) < d2_) ||
                    !(squared_distance(s, r.second) < d2_))
                    continue;
                polygons_[edge.polygon].neighbours[edge.slot] = u16(r.polygon);
                polygons_[r.polygon].neighbours[r.slot] = u16(edge.polygon);
                return true;
            }
        }
        return false;
    }

    bool store(const OpenEdge& edge, const Vector3& first, const Vector3& second) {
        WeldCell cell{cell_of(k_ * first.x), cell_of(k_ * first.y)};
        const i32* head = heads_.get(cell);
        u32 index = stored_.size();
        stored_.push_back({edge.mesh, edge.polygon, edge.slot, first, second, head ? *head : -1});
        return stored_.size() != index && heads_.set(cell, i32(index));
    }

    NavPolygon* polygons_;
    const Vector3* vertices_;
    f32 d2_;
    f32 k_;
    HashMap<WeldCell, i32, CellHash> heads_;
    PodArray<StoredEdge> stored_;
};

} // namespace

bool link_open_edges(const Array<OpenEdge>& edges, NavPolygon* polygons, const Vector3* vertices,
                     f32 tolerance) {
    // No squared distance lies below 0, and a negative tolerance would square into a positive
    // one that the cells are not sized for.
    if (!(tolerance > 0))
        return true;
    ScopedTempAllocator temp(thread_temp_pool());
    EdgeWelder welder(temp, polygons, vertices, tolerance);
    for (const OpenEdge& edge : edges) {
        if (!welder.add(edge))
            return false;
    }
    return true;
}

u8* merge_navigation_mesh_data(Allocator& allocator, u32 count, const u8* const* blocks,
                               const Matrix4x4* poses, f32 tolerance) {
    u64 polygon_total = 0, vertex_total = 0;
    for (u32 m = 0; m < count; ++m) {
        const auto& data = *reinterpret_cast<const NavigationMeshData*>(blocks[m]);
        polygon_total += data.polygon_count;
        vertex_total += data.vertex_count;
    }
    // Compared in 64 bits, before the totals are narrowed. A total equal to nav_none still passes:
    // the highest index is then one less, so no real index can be mistaken for the empty marker.
    if (polygon_total > nav_none || vertex_total > nav_none) {
        log_info("navigation",
                 "A merge of %u meshes would hold %llu polygons and %llu vertices, past the "
                 "65,535 that 16-bit indices reach: it is refused.",
                 count, static_cast<unsigned long long>(polygon_total),
                 static_cast<unsigned long long>(vertex_total));
        return nullptr;
    }

    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<Vector3> vertices(temp);
    PodArray<NavPolygon> polygons(temp);
    Array<OpenEdge> edges(temp);
    bool ok = vertices.resize(u32(vertex_total)) && polygons.resize(u32(polygon_total));
    u32 vertex_base = 0, polygon_base = 0;
    for (u32 m = 0; ok && m < count; ++m) {
        const auto& data = *reinterpret_cast<const NavigationMeshData*>(blocks[m]);
        for (u32 v = 0; v < data.vertex_count; ++v)
            vertices[vertex_base + v] = math::transform_point(poses[m], data.vertices()[v]);
        for (u32 p = 0; p < data.polygon_count; ++p) {
            NavPolygon polygon = data.polygons()[p];
            for (u32 i = 0; i < nav_max_slots; ++i) {
                // Adding the base to the empty marker would turn it into a real index. With
                // vertex_base 100, vertex 3 becomes 103 and an empty slot stays nav_none.
                if (polygon.vertices[i] != nav_none)
                    polygon.vertices[i] = u16(polygon.vertices[i] + vertex_base);
                if (polygon.neighbours[i] != nav_none)
                    polygon.neighbours[i] = u16(polygon.neighbours[i] + polygon_base);
            }
            u32 merged = polygon_base + p;
            polygons[merged] = polygon;
            // Only the slots before the first empty one are edges of the polygon.
            for (u32 i = 0, used = nav_slot_count(polygon); i < used; ++i) {
                if (polygon.neighbours[i] == nav_none)
                    edges.push_back({m, merged, i});
            }
        }
        vertex_base += data.vertex_count;
        polygon_base += data.polygon_count;
    }
    ok = ok && link_open_edges(edges, polygons.data(), vertices.data(), tolerance);

    PodArray<NavTreeNode> nodes(temp);
    if (ok && polygons.size() > 0) {
        PolygonTreeNode* root =
            build_polygon_tree(temp, polygons.data(), polygons.size(), vertices.data());
        ok = root != nullptr;
        if (ok)
            flatten_polygon_tree(root, nodes, ok);
    }
    // Must equal the sum of the four writes below: 2 polygons, 6 vertices and 3 nodes take 12 + 48
    // + 72 + 60 = 192 bytes.
    u64 bytes = 12 + 24 * u64(polygons.size()) + 12 * u64(vertices.size()) + 20 * u64(nodes.size());
    u8* block = ok ? static_cast<u8*>(allocator.allocate(bytes, 4).pointer) : nullptr;
    if (!block) {
        log_info("navigation", "A merge of %u meshes ran out of memory: it is refused.", count);
        return nullptr;
    }
    u32 header[3] = {polygons.size(), vertices.size(), nodes.size()};
    u8* at = block;
    auto write = [&](const void* bytes_, u64 size) {
        // An empty array may have a null data pointer, which memcpy must not be given even for 0
        // bytes.
        if (size)
            std::memcpy(at, bytes_, size);
        at += size;
    };
    write(header, sizeof header);
    write(polygons.data(), 24 * u64(polygons.size()));
    write(vertices.data(), 12 * u64(vertices.size()));
    write(nodes.data(), 20 * u64(nodes.size()));
    return block;
}

} // namespace korvalin
