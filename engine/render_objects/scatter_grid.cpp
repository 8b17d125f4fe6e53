/*
 * Keeps lists of instance ids per hashed square cell, so that one lookup by position gives the
 * candidates near a point. Adding and removing both walk covered_cells, so an instance must be
 * removed with the position and radius it was added with. Lists are made on demand and stay, even
 * when empty, until the grid goes.
 */
#include "render_objects/scatter_grid.h"

#include "render_objects/scatter_system.h"

#include <cmath>

namespace korvalin {

ScatterGrid::ScatterGrid(Allocator& allocator, f32 distance)
    : allocator_(&allocator), cell_size_(2.0f * distance), distance_(distance), cells_(allocator) {}

ScatterGrid::~ScatterGrid() {
    for (auto& entry : cells_)
        delete_object(*allocator_, entry.value);
}

i64 ScatterGrid::coordinate(f32 value) const {
    // Far enough inside the 64-bit range that cx + max_span and cx x cell size stay defined.
    constexpr f64 limit = 4.0e18;
    f64 cell = std::floor(f64(value));
    if (!(cell == cell))
        return 0;
    if (cell > limit)
        return i64(limit);
    if (cell < -limit)
        return -i64(limit);
    return i64(cell);
}

// With a cell size of 80 the point (-10, 170) lies in cell (-1, 2), and its key is 0x0002FFFF.
u32 ScatterGrid::cell_key(f32 x, f32 y) const {
    i64 cx = coordinate(x / cell_size_);
    i64 cy = coordinate(y / cell_size_);
    return (u32(cy & 0xFFFF) << 16) | u32(cx & 0xFFFF);
}

namespace {

// The distance along one axis from a point at offset t into a cell of size a to the cell. In
// doubles, so that cells far from the origin are measured as exactly as near ones.
f64 gap(f64 t, f64 a) {
    // For a cell of 80, t = 100 gives 20, t = 30 gives 0 and t = -5 gives -5; the sign is lost
    // when touches squares it.
    if (t > a)
        return t - a;
    if (t > 0.0f)
        return 0.0f;
    return t;
}

} // namespace

bool ScatterGrid::touches(i64 cx, i64 cy, const Vector3& p, f32 r) const {
    f64 a = cell_size_;
    f64 gx = gap(f64(p.x) - f64(cx) * a, a);
    f64 gy = gap(f64(p.y) - f64(cy) * a, a);
    return gx * gx + gy * gy < f64(r) * r;
}

ScatterGrid::CellList* ScatterGrid::find_cell(u32 key) const {
    CellList* const* list = cells_.get(key);
    return list ? *list : nullptr;
}

ScatterGrid::CellList* ScatterGrid::cell(u32 key) {
    if (CellList* list = find_cell(key))
        return list;
    CellList* list = make_object<CellList>(*allocator_, *allocator_);
    // A list the map will not take is deleted at once, as the destructor frees only what the map
    // holds.
    if (list && !cells_.set(key, list)) {
        delete_object(*allocator_, list);
        return nullptr;
    }
    return list;
}

void ScatterGrid::add_instance(u32 id, const Vector3& position, f32 radius) {
    covered_cells(position, radius, [&](u32 key) {
        if (CellList* list = cell(key))
            list->push_back(id);
    });
}

namespace {

void swap_remove_at(ScatterGrid::CellList& list, u32 at) {
    list[at] = list[list.size() - 1];
    list.resize(list.size() - 1);
}

} // namespace

void ScatterGrid::remove_instance(u32 id, const Vector3& position, f32 radius) {
    covered_cells(position, radius, [&](u32 key) {
        CellList* list = find_cell(key);
        if (!list)
            return;
        for (u32 i = 0; i < list->size(); ++i) {
            if ((*list)[i] == id) {
                swap_remove_at(*list, i);
                // Leaves only this cell's visit; the walk goes on to the circle's other cells.
                return;
            }
        }
    });
}

void ScatterGrid::remove_brush(u32 brush, const ScatterInstance* instances) {
    for (auto& entry : cells_) {
        CellList& list = *entry.value;
        for (u32 i = 0; i < list.size();) {
            // After a removal the former last id stands at i and has not been tested yet, so i
            // stays.
            if (instances[list[i]].brush == brush)
                swap_remove_at(list, i);
            else
                ++i;
        }
    }
}

u32 ScatterGrid::cells_listing(u32 id) const {
    u32 count = 0;
    for (const auto& entry : cells_) {
        for (u32 listed : *entry.value)
            count += listed == id;
    }
    return count;
}

} // namespace korvalin
