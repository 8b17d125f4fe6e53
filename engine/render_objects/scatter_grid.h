// ScatterGrid: the instances of one spawn-distance class in square cells of twice the class's
// distance, hashed by cell. An instance is listed in every cell its spawn circle touches, so an
// observer finds every instance whose circle it stands in by looking in its own cell only. For a
// brush whose spawn distance is at most the grid's that is at most four cells.
//
// Cell (cx, cy) of a point is (floor(x / cell size), floor(y / cell size)); its key keeps the low
// 16 bits of each, so cells 65,536 apart share a key (and a list; the distance test tells their
// instances apart). Cell coordinates are clamped to +-4e18 (NaN to 0), so any float gives a key;
// an instance so far out that its cell cannot be numbered is in no cell and never gets a unit.
// z plays no part. A circle is looked for in at most max_span cells
// along each axis: only a brush made to share a far smaller grid (when no grid may be added) has
// a wider one, and it is listed in the first cells only rather than walking without bound.
//
// Ownership: the scatter system's; the lists come from the grid's allocator. Main thread only.
// Failure: an insertion that finds no memory leaves the instance out of that cell.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/hash_map.h"
#include "foundation/math/vector3.h"

namespace korvalin {

struct ScatterInstance;

class ScatterGrid {
public:
    using CellList = PodArray<u32>;
    static constexpr i64 max_span = 64;

    ScatterGrid(Allocator& allocator, f32 distance);
    ~ScatterGrid();
    ScatterGrid(const ScatterGrid&) = delete;
    ScatterGrid& operator=(const ScatterGrid&) = delete;

    f32 distance() const { return distance_; }
    f32 cell_size() const { return cell_size_; }

    u32 cell_key(f32 x, f32 y) const;
    // The keys of the cells the circle (position, radius) touches, columns outer and rows inner,
    // handed to visit one by one.
    template <class Visit>
    void covered_cells(const Vector3& position, f32 radius, Visit visit) const;
    // The list of a cell; null when it has none.
    CellList* find_cell(u32 key) const;
    // The list of a cell, made empty when absent; null out of memory.
    CellList* cell(u32 key);

    void add_instance(u32 id, const Vector3& position, f32 radius);
    // Swap-removes id from the list of each covered cell.
    void remove_instance(u32 id, const Vector3& position, f32 radius);
    // Swap-removes from every list the ids whose instance belongs to brush.
    void remove_brush(u32 brush, const ScatterInstance* instances);

    // How many lists hold id (tests).
    u32 cells_listing(u32 id) const;

private:
    // Cell coordinate of a value, clamped to the range a 64-bit loop can walk.
    i64 coordinate(f32 value) const;
    bool touches(i64 cx, i64 cy, const Vector3& position, f32 radius) const;

    Allocator* allocator_;
    f32 cell_size_;
    f32 distance_;
    HashMap<u32, CellList*> cells_;
};

template <class Visit> void ScatterGrid::covered_cells(const Vector3& p, f32 r, Visit visit) const {
    i64 first_x = coordinate((p.x - r) / cell_size_);
    i64 last_x = coordinate((p.x + r - r * 1e-4f) / cell_size_);
    i64 first_y = coordinate((p.y - r) / cell_size_);
    i64 last_y = coordinate((p.y + r - r * 1e-4f) / cell_size_);
    if (last_x - first_x >= max_span)
        last_x = first_x + max_span - 1;
    if (last_y - first_y >= max_span)
        last_y = first_y + max_span - 1;
    for (i64 cx = first_x; cx <= last_x; ++cx) {
        for (i64 cy = first_y; cy <= last_y; ++cy) {
            if (touches(cx, cy, p, r))
                visit((u32(cy & 0xFFFF) << 16) | u32(cx & 0xFFFF));
        }
    }
}

} // namespace korvalin
