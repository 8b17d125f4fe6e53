/*
 * Keeps spheres in a hashed grid and finds those that overlap a query sphere. Entries and cells
 * sit in arrays whose indices stay fixed; a released index waits in a free list, and cell_slots
 * maps a cell key to its slot in cells. Adding, moving and removing keep the id lists, the map and
 * the free lists in step, and secure the new place before giving up the old one. The three queries
 * differ only in the filter they hand to walk.
 */
#include "ai/broadphase.h"

#include "foundation/math/math_values.h"

#include <algorithm>
#include <cmath>

namespace korvalin {

namespace {

constexpr i32 lowest_cell = i32(0x80000000u);

// floor(value) as a cell index; what no i32 holds (huge, not a number) is the lowest cell.
i32 cell_index(f32 value) {
    f32 f = std::floor(value);
    // Not a number fails both comparisons and so leaves the same way as a huge value. The cast
    // runs only on values an i32 can hold, since casting any other is undefined behaviour.
    return f >= -2147483648.0f && f < 2147483648.0f ? i32(f) : lowest_cell;
}

// floor(value) widened to i64 and kept within the cells that exist; false for not a number.
bool cell_bound(f32 value, i64& bound) {
    if (std::isnan(value))
        return false;
    f32 f = std::floor(value);
    bound = f < -2147483648.0f ? i64(lowest_cell) : f > 2147483647.0f ? i64(0x7FFFFFFF) : i64(f);
    return true;
}

} // namespace

Broadphase::Broadphase(Allocator& allocator, f32 size)
    : cell_size(2 * size), entries(allocator), free_ids(allocator), cells(allocator),
      free_cells(allocator), cell_slots(allocator) {}

BroadphaseCellKey Broadphase::cell_of(const Vector3& point) const {
    f32 k = 1.0f / cell_size;
    return {cell_index(point.x * k), cell_index(point.y * k)};
}

// Finds or makes the slot for key; no_entry means out of memory. A new slot comes back with no
// ids, so the caller must list one in it or call leave_cell, or the map would name an empty cell.
u32 Broadphase::take_cell(const BroadphaseCellKey& key) {
    if (const u32* slot = cell_slots.get(key))
        return *slot;
    u32 slot;
    if (!free_cells.empty()) {
        slot = free_cells.back();
        free_cells.pop_back();
    } else {
        slot = cells.size();
        if (!cells.resize(slot + 1))
            return no_entry;
    }
    if (!cell_slots.set(key, slot)) {
        free_cells.push_back(slot);
        return no_entry;
    }
    cells[slot].key = key;
    return slot;
}

// Takes id out of its cell and retires the cell once it is empty. Callers undoing a take_cell pass
// no_entry, which no cell lists, so only the emptiness check acts.
void Broadphase::leave_cell(u32 id, const BroadphaseCellKey& key) {
    const u32* found = cell_slots.get(key);
    if (!found)
        return;
    u32 slot = *found;
    PodArray<u32>& ids = cells[slot].ids;
    u32* at = std::find(ids.begin(), ids.end(), id);
    if (at != ids.end())
        ids.erase(at);
    if (ids.empty()) {
        cell_slots.erase(key);
        free_cells.push_back(slot);
    }
}

u32 Broadphase::add(u32 unit, const Vector3& centre, f32 radius, i32 mask) {
    BroadphaseCellKey key = cell_of(centre);
    u32 slot = take_cell(key);
    if (slot == no_entry)
        return no_entry;
    u32 id;
    if (!free_ids.empty()) {
        id = free_ids.back();
        free_ids.pop_back();
    } else {
        id = entries.size();
        if (!entries.resize(id + 1)) {
            if (cells[slot].ids.empty())
                leave_cell(no_entry, key);
            return no_entry;
        }
    }
    PodArray<u32>& ids = cells[slot].ids;
    u32 before = ids.size();
    ids.push_back(id);
    if (ids.size() == before) {
        free_ids.push_back(id);
        if (ids.empty())
            leave_cell(no_entry, key);
        return no_entry;
    }
    entries[id] = {unit, mask, centre, radius, 1};
    return id;
}

bool Broadphase::move(u32 id, const Vector3& centre) {
    if (!is_live(id))
        return false;
    BroadphaseEntry& entry = entries[id];
    BroadphaseCellKey from = cell_of(entry.centre), to = cell_of(centre);
    if (!(from == to)) {
        // The id enters the new cell before it leaves the old one, so running out of memory leaves
        // the entry where it was, with its old centre.
        u32 slot = take_cell(to);
        if (slot == no_entry)
            return false;
        PodArray<u32>& ids = cells[slot].ids;
        u32 before = ids.size();
        ids.push_back(id);
        if (ids.size() == before) {
            if (ids.empty())
                leave_cell(no_entry, to);
            return false;
        }
        leave_cell(id, from);
    }
    entry.centre = centre;
    return true;
}

bool Broadphase::remove(u32 id) {
    if (!is_live(id))
        return false;
    // Room for the freed id is secured first; if there is none, the entry stays live and in its
    // cell.
    u32 before = free_ids.size();
    free_ids.push_back(id);
    if (free_ids.size() == before)
        return false;
    leave_cell(id, cell_of(entries[id].centre));
    entries[id].live = 0;
    return true;
}

template <class Keep>
void Broadphase::walk(const Vector3& q, f32 r, Keep keep,
                      PodArray<const BroadphaseEntry*>& out) const {
    i64 x0, x1, y0, y1;
    if (!cell_bound((q.x - r) / cell_size, x0) || !cell_bound((q.x + r) / cell_size, x1) ||
        !cell_bound((q.y - r) / cell_size, y0) || !cell_bound((q.y + r) / cell_size, y1))
        return;
    // The extra ring finds spheres whose centre lies outside the query's box, and absorbs rounding
    // differences between this division and the multiplication in cell_of. With cell_size 10, q.x
    // = 12 and r = 3, the box covers cells 0 to 1 and the walk -1 to 2. The i64 bounds can step
    // past the i32 limits without overflow.
    --x0, ++x1, --y0, ++y1;
    auto visit = [&](u32 slot) {
        for (u32 id : cells[slot].ids) {
            const BroadphaseEntry& entry = entries[id];
            if (!keep(entry))
                continue;
            Vector3 d = math::subtract(q, entry.centre);
            f32 reach = r + entry.radius;
            if (math::dot(d, d) < reach * reach)
                out.push_back(&entry);
        }
    };
    u64 occupied = cell_slots.size();
    u64 width = u64(x1 - x0 + 1), height = u64(y1 - y0 + 1);
    // Looking up every cell of the block is chosen only while it has no more cells than are
    // occupied. Testing each side first keeps the product from wrapping: two sides of 4294967296
    // would multiply to 0 in a u64.
    if (width <= occupied && height <= occupied && width * height <= occupied) {
        for (i64 x = x0; x <= x1; ++x) {
            for (i64 y = y0; y <= y1; ++y) {
                // Cells beyond the i32 range exist only as the lowest cell, met at its own place.
                if (x < lowest_cell || x > 0x7FFFFFFF || y < lowest_cell || y > 0x7FFFFFFF)
                    continue;
                if (const u32* slot = cell_slots.get({i32(x), i32(y)}))
                    visit(*slot);
            }
        }
        return;
    }
    // A block larger than the grid's occupied cells: those cells, in the block's walking order.
    PodArray<u32> inside(out.allocator());
    for (u32 slot = 0; slot < cells.size(); ++slot) {
        const BroadphaseCellKey& key = cells[slot].key;
        if (!cells[slot].ids.empty() && key.x >= x0 && key.x <= x1 && key.y >= y0 && key.y <= y1)
            inside.push_back(slot);
    }
    // Sorting by x, then y gives the same order as the loops above, so the choice of branch does
    // not show in the results.
    std::sort(inside.begin(), inside.end(), [&](u32 a, u32 b) {
        const BroadphaseCellKey &ka = cells[a].key, &kb = cells[b].key;
        return ka.x != kb.x ? ka.x < kb.x : ka.y < kb.y;
    });
    for (u32 slot : inside)
        visit(slot);
}

void Broadphase::query(const Vector3& centre, f32 radius,
                       PodArray<const BroadphaseEntry*>& out) const {
    walk(
        centre, radius, [](const BroadphaseEntry&) { return true; }, out);
}

void Broadphase::query_inclusive(const Vector3& centre, f32 radius, i32 mask,
                                 PodArray<const BroadphaseEntry*>& out) const {
    walk(
        centre, radius,
        [mask](const BroadphaseEntry& entry) { return mask == 0 || (entry.mask & mask) != 0; },
        out);
}

void Broadphase::query_exclusive(const Vector3& centre, f32 radius, i32 mask,
                                 PodArray<const BroadphaseEntry*>& out) const {
    walk(
        centre, radius, [mask](const BroadphaseEntry& entry) { return (entry.mask & mask) == 0; },
        out);
}

void Broadphase::live_entries(PodArray<const BroadphaseEntry*>& out) {
    // The free ids are kept sorted from here on, so the next adds take the highest free id first.
    std::sort(free_ids.begin(), free_ids.end());
    for (const BroadphaseEntry& entry : entries) {
        if (entry.live)
            out.push_back(&entry);
    }
}

bool Broadphase::verify() const {
    u32 listed = 0;
    for (u32 slot = 0; slot < cells.size(); ++slot) {
        const Cell& cell = cells[slot];
        const u32* mapped = cell_slots.get(cell.key);
        bool free = std::find(free_cells.begin(), free_cells.end(), slot) != free_cells.end();
        // A freed slot keeps its old key, which the map may since have given to another slot, so
        // only slots in use are checked against the map.
        if (cell.ids.empty() != free || (!free && (!mapped || *mapped != slot)))
            return false;
        for (u32 id : cell.ids) {
            if (!is_live(id) || !(cell_of(entries[id].centre) == cell.key))
                return false;
            ++listed;
        }
    }
    u32 live = 0;
    for (const BroadphaseEntry& entry : entries)
        live += entry.live;
    return listed == live && live + free_ids.size() == entries.size() &&
           cell_slots.size() + free_cells.size() == cells.size();
}

} // namespace korvalin
